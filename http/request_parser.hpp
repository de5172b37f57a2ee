#pragma once
// Parsing of a complete HTTP request (header block received) into an
// HttpRequest. Never throws for bad input; a failure carries one of the texts
// "Malformed HTTP: No request line found" or "Malformed Request Line".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http/http_request.hpp"

namespace server {

class HttpParseResult {
public:
    static HttpParseResult success(HttpRequest request) {
        return HttpParseResult(std::move(request));
    }
    static HttpParseResult failure(std::string error) { return HttpParseResult(std::move(error)); }

    bool ok() const noexcept { return std::holds_alternative<HttpRequest>(value_); }
    explicit operator bool() const noexcept { return ok(); }

    // Only when ok().
    const HttpRequest& request() const& { return std::get<HttpRequest>(value_); }
    HttpRequest&& request() && { return std::get<HttpRequest>(std::move(value_)); }
    // Only when !ok().
    const std::string& error() const { return std::get<std::string>(value_); }

private:
    explicit HttpParseResult(HttpRequest request) : value_(std::move(request)) {}
    explicit HttpParseResult(std::string error) : value_(std::move(error)) {}

    std::variant<HttpRequest, std::string> value_;
};

HttpParseResult parse_request(std::string_view input);
HttpParseResult parse_request(std::span<const std::uint8_t> input);

}  // namespace server
