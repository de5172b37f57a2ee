#pragma once
// A tiny HTTP client for the admin server: one request per connection, the
// answer read until the server closes. Every wait is bounded by kPatience.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarko::e2e {

struct HttpAnswer {
    int status = 0;
    std::string headers;
    std::string body;

    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// Sends the pieces of `request` one after another (with a short pause, so
// that they arrive as separate segments) to 127.0.0.1:`port`.
std::optional<HttpAnswer> http_exchange(std::uint16_t port, const std::vector<std::string>& pieces);
std::optional<HttpAnswer> http_get(std::uint16_t port, const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_tcp_port();

// The HTTP block of a config file enabling the admin server on
// 127.0.0.1:`port`.
std::string admin_http_config(std::uint16_t port);

// %XX for every byte but unreserved characters, as a page encodes an id.
std::string url_encode(const std::string& text);

}  // namespace tarko::e2e
