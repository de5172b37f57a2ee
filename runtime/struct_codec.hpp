#pragma once
// Turns configuration records into Values and back, for the parent/child IPC
// channel. Each record is an "object[]" holding one Value per field in
// declaration order; decoding is strict and reports the first problem with
// the path of the offending element ("$[0][2][8][1]": element 1 of the
// proxies of the third server).

#include <cassert>
#include <concepts>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "config/config.hpp"
#include "ser/value.hpp"

namespace server {

// The depth the IPC channel encodes and decodes its configuration with.
inline constexpr std::size_t kStructCodecMaxDepth = 64;

struct StructCodecError {
    std::string path;  // "$" for the whole Value, then one "[index]" per step
    std::string message;

    bool operator==(const StructCodecError&) const = default;
};

// A decoded record or encoded Value, or the first failure.
template <class T>
class [[nodiscard]] StructCodecResult {
public:
    StructCodecResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    StructCodecResult(StructCodecError error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return state_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    T& value() & {
        assert(has_value());
        return *std::get_if<0>(&state_);
    }
    const T& value() const& {
        assert(has_value());
        return *std::get_if<0>(&state_);
    }
    T&& value() && {
        assert(has_value());
        return std::move(*std::get_if<0>(&state_));
    }
    const StructCodecError& error() const& {
        assert(!has_value());
        return *std::get_if<1>(&state_);
    }

private:
    std::variant<T, StructCodecError> state_;
};

// The record types the codec knows.
template <class T>
concept ReflectedRecord =
    std::same_as<T, ServerManagerConfig> || std::same_as<T, server::ServerConfig> ||
    std::same_as<T, ProxyEndpoint> || std::same_as<T, HttpServerConfig>;

// The record as a Value. Fails only when the record nests deeper than
// `max_depth` (the record itself is at depth 0).
template <ReflectedRecord Record>
StructCodecResult<tarko::ser::Value> encode_struct(const Record& record,
                                                   std::size_t max_depth = kStructCodecMaxDepth);

// The record held by `value`, or the first element that does not fit.
template <ReflectedRecord Record>
StructCodecResult<Record> decode_struct(const tarko::ser::Value& value,
                                        std::size_t max_depth = kStructCodecMaxDepth);

}  // namespace server
