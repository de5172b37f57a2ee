#pragma once
// Small pieces shared by the GpBinaryV16 and IPC codecs: fixed-width writers
// in either byte order, early-return helpers and the capacity clamp that keeps
// a declared count from reserving more than the input can fill.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "ser/result.hpp"
#include "ser/value.hpp"
#include "ser/value_reader.hpp"

// Early return of a failed Status or Result from the enclosing function.
#define TARKO_CODEC_TRY(expr)                        \
    do {                                             \
        if (auto codec_try_ = (expr); !codec_try_) { \
            return std::move(codec_try_).error();    \
        }                                            \
    } while (false)

// Declares `var` as the value of a Result expression or returns its error.
#define TARKO_CODEC_ASSIGN(var, expr)            \
    auto var##_result_ = (expr);                 \
    if (!var##_result_) {                        \
        return std::move(var##_result_).error(); \
    }                                            \
    auto var = std::move(var##_result_).value()

namespace tarko::ser::codec {

template <class T>
requires std::is_arithmetic_v<T>
inline void put_le(Bytes& out, T value) {
    static_assert(std::endian::native == std::endian::little);
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

template <class T>
requires std::is_arithmetic_v<T>
inline void put_be(Bytes& out, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
        std::reverse(raw, raw + sizeof(T));
    }
    out.insert(out.end(), raw, raw + sizeof(T));
}

inline void put_bytes(Bytes& out, const std::uint8_t* data, std::size_t size) {
    out.insert(out.end(), data, data + size);
}

// How many of `declared` elements of at least `min_element_size` bytes each
// the rest of the input could hold: the most a decoder may reserve up front.
inline std::size_t fillable(const ValueReader& reader, std::size_t declared,
                            std::size_t min_element_size) {
    return std::min(declared, reader.remaining() / min_element_size);
}

}  // namespace tarko::ser::codec
