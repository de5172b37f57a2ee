#include "http/http_response.hpp"

#include <fmt/format.h>

#include "http/json_text.hpp"

namespace server {
namespace {

// The compiler's own stamp already has the wanted form ("Oct  9 2026" and
// "hh:mm:ss"). Only this file carries it, so only this file is rebuilt for it.
constexpr std::string_view kBuildStamp = __DATE__ " " __TIME__;

std::string response(std::string_view status_line, std::string_view content_type,
                     std::string_view body) {
    return fmt::format(
        "{}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\nServer: "
        "TarkoServer ({})\r\n\r\n{}",
        status_line, content_type, body.size(), kBuildStamp, body);
}

}  // namespace

std::string_view build_stamp() {
    return kBuildStamp;
}

std::string json_response(int status, const nlohmann::json& value) {
    return response(fmt::format("HTTP/1.1 {} OK", status), "application/json", json_text(value));
}

std::string page_response(std::string_view content_type, std::string_view bytes) {
    return response("HTTP/1.1 200 OK", content_type, bytes);
}

std::string error_response(int status, std::string_view message) {
    return response(fmt::format("HTTP/1.1 {} Error", status), "application/json",
                    json_text(nlohmann::json{{"error", message}}));
}

std::string text_response(std::string_view content_type, std::string_view body) {
    return response("HTTP/1.1 200 OK", content_type, body);
}

}  // namespace server
