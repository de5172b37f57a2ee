#pragma once
// JSON from outside (a token's header and claims, a backend's answer),
// parsed only when it nests no deeper than a small bound: the parser and the
// value it builds would otherwise spend stack and memory on nothing.

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace server {

inline constexpr std::size_t kMaxJsonDepth = 16;

// The value, or nothing for text that is not one well-formed JSON value or
// nests deeper than kMaxJsonDepth.
std::optional<nlohmann::json> parse_bounded_json(std::string_view text);

}  // namespace server
