#pragma once
// One parsed HTTP request.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace server {

struct HttpRequest {
    std::string method;
    std::string path;  // the target before any "?", not decoded
    std::string version;
    std::map<std::string, std::string> query;    // name -> value, later names win
    std::map<std::string, std::string> headers;  // case-sensitive names, later names win
    std::vector<std::uint8_t> body;              // everything after the empty line

    friend bool operator==(const HttpRequest&, const HttpRequest&) = default;
};

}  // namespace server
