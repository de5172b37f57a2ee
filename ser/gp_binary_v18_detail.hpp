#pragma once
// Pieces shared by the GpBinaryV18 encoder and decoder: primitive writers,
// varint reading and dictionary header parsing. Not part of the public API.

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#include "ser/gp_binary_v18_codec.hpp"

namespace tarko::ser::v18::detail {

inline Error invalid(const char* text) {
    return Error(ErrorCode::Invalid, text);
}
inline Error unknown_type(const char* text) {
    return Error(ErrorCode::UnknownType, text);
}

// ---------------------------------------------------------------- writing

inline void put_u8(Bytes& out, std::uint8_t byte) {
    out.push_back(byte);
}

template <class T>
inline void put_le(Bytes& out, T value) {
    static_assert(std::endian::native == std::endian::little);
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

inline void put_varuint64(Bytes& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void put_varuint32(Bytes& out, std::uint32_t value) {
    put_varuint64(out, value);
}

inline std::uint32_t zigzag32(std::int32_t n) {
    return (static_cast<std::uint32_t>(n) << 1) ^ static_cast<std::uint32_t>(n >> 31);
}
inline std::uint64_t zigzag64(std::int64_t n) {
    return (static_cast<std::uint64_t>(n) << 1) ^ static_cast<std::uint64_t>(n >> 63);
}
inline std::int32_t unzigzag32(std::uint32_t u) {
    return static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1u)));
}
inline std::int64_t unzigzag64(std::uint64_t u) {
    return static_cast<std::int64_t>((u >> 1) ^ (0ull - (u & 1ull)));
}

// A count must fit a varuint32; `text` names the kind of container.
inline Status put_count(Bytes& out, std::size_t count, const char* text) {
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        return invalid(text);
    }
    put_varuint32(out, static_cast<std::uint32_t>(count));
    return {};
}

// A string without type code: varuint32 length (at most 32767) and bytes.
inline Status put_string(Bytes& out, const std::string& text) {
    if (text.size() > kMaxStringLength) {
        return invalid("string UTF-8 length exceeds 32767");
    }
    put_varuint32(out, static_cast<std::uint32_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
    return {};
}

// ---------------------------------------------------------------- reading

Result<std::uint32_t> read_varuint32(ValueReader& reader);
Result<std::uint64_t> read_varuint64(ValueReader& reader);
Result<std::string> read_string(ValueReader& reader);

// ---------------------------------------------------------------- descriptors

bool is_array_code(std::uint8_t code);

struct DictionaryHeader {
    TypeDesc key;
    TypeDesc value;
    // The clients' byte-keyed dictionary of objects (header 3, 0).
    bool is_byte_object() const {
        return key.kind == TypeDesc::Primitive && key.code == kByte && value.kind == TypeDesc::Any;
    }
};

// Parses a key descriptor and a value descriptor from `reader`. Bool keys are
// accepted only for headers stored in Values (`allow_bool_keys`), never from
// the wire. Nested dictionary descriptors deeper than the value depth limit
// are refused with `depth_error`.
Result<DictionaryHeader> parse_dictionary_header(ValueReader& reader, bool allow_bool_keys,
                                                 std::size_t depth, const char* depth_error);

}  // namespace tarko::ser::v18::detail
