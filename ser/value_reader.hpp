#pragma once
// A cursor over an immutable byte span. Reads either advance and give their
// value or fail without moving past the end; nothing is ever read outside the
// span. It also carries the decode budget of the span (see DecodeBudget),
// which every decoder reading through it draws on.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "ser/decode_budget.hpp"
#include "ser/result.hpp"

namespace tarko::ser {

class ValueReader {
public:
    ValueReader() = default;
    explicit ValueReader(std::span<const std::uint8_t> data) noexcept
        : data_(data), budget_(data.size()) {}

    std::size_t position() const noexcept { return position_; }
    std::size_t size() const noexcept { return data_.size(); }
    std::size_t remaining() const noexcept { return data_.size() - position_; }
    bool at_end() const noexcept { return position_ == data_.size(); }
    // The bytes not read yet.
    std::span<const std::uint8_t> rest() const noexcept { return data_.subspan(position_); }
    // Bytes [from, position) already read; `from` must not exceed position().
    std::span<const std::uint8_t> consumed_since(std::size_t from) const noexcept {
        return data_.subspan(from, position_ - from);
    }

    DecodeBudget& budget() noexcept { return budget_; }

    Result<std::uint8_t> read_u8() noexcept {
        if (position_ >= data_.size()) {
            return truncated("read_u8 truncated");
        }
        return data_[position_++];
    }

    // The next `count` bytes, as a view into the input.
    Result<std::span<const std::uint8_t>> read_span(std::size_t count) noexcept {
        if (count > remaining()) {
            return truncated("read_span truncated");
        }
        auto span = data_.subspan(position_, count);
        position_ += count;
        return span;
    }

    // A fixed-width little-endian number (integer or IEEE 754).
    template <class T>
    requires std::is_arithmetic_v<T> Result<T> read_le()
    noexcept { return read_fixed<T, std::endian::little>(); }

    // A fixed-width big-endian number (integer or IEEE 754).
    template <class T>
    requires std::is_arithmetic_v<T> Result<T> read_be()
    noexcept { return read_fixed<T, std::endian::big>(); }

private:
    // Out of line and cold so the successful reads inline into their callers.
    [[gnu::cold, gnu::noinline]] static Error truncated(const char* text) {
        return Error(ErrorCode::Truncated, text);
    }

    template <class T, std::endian Order>
    Result<T> read_fixed() noexcept {
        if (sizeof(T) > remaining()) {
            return truncated("read_span truncated");
        }
        std::uint8_t raw[sizeof(T)];
        std::memcpy(raw, data_.data() + position_, sizeof(T));
        position_ += sizeof(T);
        if constexpr (Order != std::endian::native) {
            for (std::size_t i = 0; i < sizeof(T) / 2; ++i) {
                std::swap(raw[i], raw[sizeof(T) - 1 - i]);
            }
        }
        T value;
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }

    std::span<const std::uint8_t> data_;
    std::size_t position_{0};
    DecodeBudget budget_{0};
};

}  // namespace tarko::ser
