#pragma once
// JSON as the admin server writes it: compact, members in ascending byte
// order of their names (nlohmann::json keeps objects in a std::map), non-ASCII
// bytes as they are. Texts that clients chose need not be UTF-8: invalid
// bytes become U+FFFD instead of failing the whole answer.

#include <string>

#include <nlohmann/json.hpp>

namespace server {

std::string json_text(const nlohmann::json& value);

}  // namespace server
