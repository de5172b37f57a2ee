#pragma once
// The call to a game's own authentication backend: the JSON body the server
// POSTs, the headers that let the backend trust it, and the reading of the
// backend's answer.
//
// Body: {"app_id", "app_version", "auth_type", "user_id" (may be empty),
// "parameters" (the client's ClientAuthenticationParameters read as URL
// query form, as an object of strings), "data" (ClientAuthenticationData:
// a string as it is, bytes as base64, a dictionary or hashtable as an object,
// absent as null), "client_address", "request_id", "timestamp" (Unix
// seconds)}.
//
// Headers: "X-Tarko-Timestamp: <timestamp>" and "X-Tarko-Signature:
// sha256=<hex HMAC-SHA256 of '<timestamp>.<body>' keyed with the row's
// secret>".
//
// Answer: status 200 with {"result":"allow","user_id":"..."} accepts, with
// {"result":"deny","message":"..."} refuses; everything else is malformed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ser/value.hpp"

namespace server {

inline constexpr std::string_view kTimestampHeader = "X-Tarko-Timestamp";
inline constexpr std::string_view kSignatureHeader = "X-Tarko-Signature";
inline constexpr std::size_t kMaxBackendAnswerBytes = 64 * 1024;
inline constexpr std::size_t kMaxBackendUserIdBytes = 256;

struct BackendCallInput {
    std::string_view app_id;
    std::string_view app_version;
    std::uint8_t auth_type = 0;
    std::string_view user_id;
    std::string_view parameters;  // URL query form
    const tarko::ser::Value* data = nullptr;  // null when the client sent none
    std::string_view client_address;
    std::string_view request_id;
    std::int64_t timestamp = 0;
};

std::string backend_request_body(const BackendCallInput& input);

// "sha256=<64 lower-case hex digits>".
std::string backend_signature(std::string_view secret, std::int64_t timestamp,
                              std::string_view body);

// The header lines of a call with `body` signed at `timestamp`.
std::vector<std::string> backend_request_headers(std::string_view secret, std::int64_t timestamp,
                                                 std::string_view body);

struct BackendVerdict {
    enum class Kind : std::uint8_t { Allow, Deny, Malformed };
    Kind kind = Kind::Malformed;
    std::string user_id;  // Allow: non-empty, at most kMaxBackendUserIdBytes
    // Deny: the backend's message, at most auth_refusal::kMaxBackendMessageBytes
    // (cut at a character boundary), control characters turned into spaces;
    // may be empty.
    std::string message;
};

// Whether `text` holds a control character: a user id with one could forge
// log lines and is refused wherever it comes from.
bool has_control_character(std::string_view text);

// Reads the body of a 200 answer.
BackendVerdict parse_backend_answer(std::string_view body);

}  // namespace server
