#pragma once
// Sends one arbitrary HTTP request to the admin server's request handling
// over a small world (applications, lobbies, a game with actors, connected
// clients; see the admin API tests' fixture), with or without an access
// token. Shared by the fuzzer and the test that replays its corpus.
//
// Input: byte 0 bit 0 sets the access token "fuzz-token"; the rest is the
// request as it arrived on the socket.
// What must hold besides memory safety: every request that parses gets one
// whole response whose Content-Length is its body's length, and with a token
// set no data route answers a request that does not carry it.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "http/request_parser.hpp"
#include "server/admin/admin_routes.hpp"
#include "tests/server/admin/admin_api_fixture.hpp"

namespace server::fuzzing {

inline constexpr std::string_view kFuzzAdminToken = "fuzz-token";

inline void check_admin_response(const std::string& response, bool must_refuse) {
    if (response.rfind("HTTP/1.1 ", 0) != 0)
        std::abort();
    const auto head_end = response.find("\r\n\r\n");
    if (head_end == std::string::npos)
        std::abort();
    const auto length_at = response.find("\r\nContent-Length: ");
    if (length_at == std::string::npos || length_at > head_end)
        std::abort();
    const auto length = std::strtoull(response.c_str() + length_at + 18, nullptr, 10);
    if (length != response.size() - head_end - 4)
        std::abort();
    if (must_refuse && response.rfind("HTTP/1.1 401 ", 0) != 0)
        std::abort();
}

// Health and the pages and their files are open to all: they hold no data.
inline bool open_to_all(const HttpRequest& request, const std::string& response) {
    if (request.method != "GET")
        return false;
    if (request.path == "/healthz")
        return true;
    const auto type_at = response.find("\r\nContent-Type: ");
    const std::string_view type = std::string_view(response).substr(type_at + 16, 16);
    return response.rfind("HTTP/1.1 200 ", 0) == 0 && !type.starts_with("application/json") &&
           !type.starts_with("text/plain");
}

inline void run_admin_request(std::span<const std::uint8_t> input) {
    if (input.empty())
        return;
    const bool with_token = (input[0] & 1U) != 0;
    const auto parsed = parse_request(input.subspan(1));
    if (!parsed.has_value())
        return;
    const HttpRequest& request = parsed.value();

    testing::AdminApiFixture world;
    AdminAccess access;
    if (with_token)
        access.token = kFuzzAdminToken;
    const std::string response = answer_admin_request(world.admin.source, access, request);

    bool mentions_token = false;
    for (const auto& [name, value] : request.headers)
        mentions_token |= value.find(kFuzzAdminToken) != std::string::npos;
    check_admin_response(response,
                         with_token && !mentions_token && !open_to_all(request, response));
}

}  // namespace server::fuzzing
