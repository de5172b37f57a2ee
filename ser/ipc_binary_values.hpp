#pragma once
// The value codec of the parent/child channel: the alternative index as the
// type byte, then a plain little-endian payload with u32 counts. Lossless for
// every alternative. Used by IPCBinaryProtocol; not part of the public API.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ser/result.hpp"
#include "ser/value.hpp"
#include "ser/value_reader.hpp"

namespace tarko::ser::ipc_binary {

// Depths 0..64 are accepted by both sides.
inline constexpr std::size_t kMaxDepth = 64;

// The count that stands for an empty hashtable pointer.
inline constexpr std::uint32_t kNullHashtable = 0xFFFFFFFF;

// Appends the index byte and payload of `value`. On an error `out` holds
// partial bytes.
Status encode_value(Bytes& out, const Value& value, std::size_t depth);
Result<Value> decode_value(ValueReader& reader, std::size_t depth);

// u32 count, then u8 key and value (at depth + 1) per entry. A repeated key
// keeps its last value.
Status encode_parameters(Bytes& out, const ParameterMap& parameters, std::size_t depth);
Result<ParameterMap> decode_parameters(ValueReader& reader, std::size_t depth);

// u32 length and bytes.
Status encode_string(Bytes& out, std::string_view text);
Result<std::string> decode_string(ValueReader& reader);
Status encode_block(Bytes& out, const Bytes& bytes);
Result<Bytes> decode_block(ValueReader& reader);

// Operation response body: u8 operation code, i16 return code, u8
// debug-present flag, the debug text when present, parameter table.
Status encode_response(Bytes& out, const OperationResponseMessage& response, std::size_t depth);
Status decode_response(ValueReader& reader, std::size_t depth, OperationResponseMessage& response);

// u8 debug-present flag and, when present, the text.
Status encode_optional_string(Bytes& out, const std::optional<std::string>& text);
Result<std::optional<std::string>> decode_optional_string(ValueReader& reader);

}  // namespace tarko::ser::ipc_binary
