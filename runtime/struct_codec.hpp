#pragma once
// Turns configuration records into Values and back, for the parent/child IPC
// channel. Each record is an "object[]" holding one Value per field in
// declaration order; decoding is strict and reports the first problem with
// the path of the offending element ("$[0][2][8][1]": element 1 of the
// proxies of the third server).

#include <concepts>
#include <cstddef>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "ser/result.hpp"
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
using StructCodecResult = tarko::ser::Result<T, StructCodecError>;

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
