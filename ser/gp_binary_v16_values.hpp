#pragma once
// The value codec of protocol 1.6: ASCII type codes, big-endian fixed-width
// numbers without compact forms, u16 counts and lengths. Used by GpBinaryV16;
// not part of the public API.

#include <cstddef>
#include <cstdint>

#include "ser/result.hpp"
#include "ser/value.hpp"
#include "ser/value_reader.hpp"

namespace tarko::ser::gp_binary_v16 {

// Depths 0..32 are accepted by both sides.
inline constexpr std::size_t kMaxDepth = 32;

// Type codes.
inline constexpr std::uint8_t kNull = '*';
inline constexpr std::uint8_t kDictionary = 'D';
inline constexpr std::uint8_t kStringArray = 'a';
inline constexpr std::uint8_t kByte = 'b';
inline constexpr std::uint8_t kCustom = 'c';
inline constexpr std::uint8_t kDouble = 'd';
inline constexpr std::uint8_t kFloat = 'f';
inline constexpr std::uint8_t kHashtable = 'h';
inline constexpr std::uint8_t kInt32 = 'i';
inline constexpr std::uint8_t kInt16 = 'k';
inline constexpr std::uint8_t kInt64 = 'l';
inline constexpr std::uint8_t kInt32Array = 'n';
inline constexpr std::uint8_t kBool = 'o';
inline constexpr std::uint8_t kString = 's';
inline constexpr std::uint8_t kBytes = 'x';
inline constexpr std::uint8_t kTypedArray = 'y';
inline constexpr std::uint8_t kObjectArray = 'z';

// The type code a Value of this alternative is written with; 0 for the
// alternatives the protocol cannot carry.
std::uint8_t type_code_of(const Value& value) noexcept;

// Appends `value` at `depth`; `with_code` false leaves out the type code (typed
// dictionary keys and values). On an error `out` holds partial bytes.
Status encode_value(Bytes& out, const Value& value, std::size_t depth, bool with_code = true);
// Reads one self-described value.
Result<Value> decode_value(ValueReader& reader, std::size_t depth);

// u16 count, then u8 key and self-described value (at depth + 1) per entry.
Status encode_parameters(Bytes& out, const ParameterMap& parameters, std::size_t depth);
// A repeated key keeps its first value.
Result<ParameterMap> decode_parameters(ValueReader& reader, std::size_t depth);

// u16 length and bytes; "string length too large for u16" beyond 65535 bytes.
Status encode_string(Bytes& out, std::string_view text);
Result<std::string> decode_string(ValueReader& reader);

}  // namespace tarko::ser::gp_binary_v16
