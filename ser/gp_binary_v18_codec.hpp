#pragma once
// GpBinaryV18 value codec: how one Value becomes bytes and back, and the
// parameter table that requests, responses and events share.
//
// Every function gives its result or an Error and never throws for bad input.
// `depth` is 0 for a top-level value; containers pass depth + 1 to their
// elements. Values nested deeper than 32 are refused on both sides.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "ser/result.hpp"
#include "ser/value.hpp"
#include "ser/value_reader.hpp"

namespace tarko::ser {

// Type descriptor of a dictionary's keys or values.
struct TypeDesc {
    enum Kind : std::uint8_t { Any = 0, Primitive = 1, Dictionary = 2, Array = 3 };

    std::uint8_t kind{Any};
    std::uint8_t code{0};             // primitive code (Primitive) or element array code (Array)
    std::int32_t rank{0};             // Array: 1 for a plain typed array, n for n levels
    std::shared_ptr<TypeDesc> key;    // Dictionary: nested key descriptor
    std::shared_ptr<TypeDesc> value;  // Dictionary: nested value descriptor
    SharedBytes header;               // Dictionary: the nested descriptor bytes
};

namespace v18 {

inline constexpr std::size_t kMaxDepth = 32;
inline constexpr std::size_t kMaxStringLength = 32767;

// Type codes with a name of their own in the code below.
enum TypeCode : std::uint8_t {
    kBool = 2,
    kByte = 3,
    kShort = 4,
    kFloat = 5,
    kDouble = 6,
    kString = 7,
    kNull = 8,
    kCompressedInt = 9,
    kCompressedLong = 10,
    kIntPositiveByte = 11,
    kIntNegativeByte = 12,
    kIntPositiveShort = 13,
    kIntNegativeShort = 14,
    kLongPositiveByte = 15,
    kLongNegativeByte = 16,
    kLongPositiveShort = 17,
    kLongNegativeShort = 18,
    kCustom = 19,
    kDictionary = 20,
    kHashtable = 21,
    kObjectArray = 23,
    kOperationRequest = 24,
    kOperationResponse = 25,
    kEvent = 26,
    kFalse = 27,
    kTrue = 28,
    kShortZero = 29,
    kIntZero = 30,
    kLongZero = 31,
    kFloatZero = 32,
    kDoubleZero = 33,
    kByteZero = 34,
    kArray = 64,
    kBoolArray = 66,
    kByteArray = 67,
    kShortArray = 68,
    kFloatArray = 69,
    kDoubleArray = 70,
    kStringArray = 71,
    kIntArray = 73,
    kLongArray = 74,
    kCustomTypeArray = 83,
    kDictionaryArray = 84,
    kHashtableArray = 85,
    kSlimCustomFirst = 0x80,
    kSlimCustomLast = 0xE4,
};

// Appends the self-described encoding of `value`. On an error the bytes
// already appended stay in `out`; callers discard the whole buffer.
Status encode_value(Bytes& out, const Value& value, std::size_t depth);
Result<Value> decode_value(ValueReader& reader, std::size_t depth);

// The parameter table: u8 count, then u8 key and self-described value per
// entry (values at depth + 1).
Status encode_parameters(Bytes& out, const ParameterMap& parameters, std::size_t depth);
Result<ParameterMap> decode_parameters(ValueReader& reader, std::size_t depth);

// Code 7 and a string, or code 8 for none.
Status encode_string_or_null(Bytes& out, const std::optional<std::string>& text);
Result<std::optional<std::string>> decode_string_or_null(ValueReader& reader);

}  // namespace v18
}  // namespace tarko::ser
