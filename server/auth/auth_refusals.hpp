#pragma once
// The texts a client is refused with when an authentication provider does not
// vouch for it, one per reason class. All go with return code 32755
// (return_code::kAuthenticationRefused). They never carry a token, a secret
// or anything else the client or the provider sent, except the backend's own
// refusal message, cut to kMaxBackendMessageBytes.

#include <cstddef>
#include <string_view>

namespace server::auth_refusal {

// Followed by ": <the backend's message>" when it gave one.
inline constexpr std::string_view kDeniedByBackend = "Authentication refused by the backend";
inline constexpr std::size_t kMaxBackendMessageBytes = 200;

inline constexpr std::string_view kTokenExpired = "Invalid token: expired";
inline constexpr std::string_view kTokenBadSignature = "Invalid token: bad signature";
inline constexpr std::string_view kTokenAlgorithmNotAllowed = "Invalid token: algorithm not allowed";
inline constexpr std::string_view kTokenNotYetValid = "Invalid token: not yet valid";
inline constexpr std::string_view kTokenWrongAudience = "Invalid token: wrong audience";
inline constexpr std::string_view kTokenMalformed = "Invalid token: malformed";

// Followed by " (<reason>)", one of the kUnavailable... reasons below.
inline constexpr std::string_view kProviderUnavailable = "Authentication provider unavailable";
inline constexpr std::string_view kUnavailableNotConfigured = "not configured";
inline constexpr std::string_view kUnavailableConnection = "no connection";
inline constexpr std::string_view kUnavailableTls = "TLS failure";
inline constexpr std::string_view kUnavailableRedirect = "redirected";
inline constexpr std::string_view kUnavailableMalformed = "malformed answer";
inline constexpr std::string_view kUnavailableTooLarge = "answer too large";
inline constexpr std::string_view kUnavailableFailed = "request failed";
// "HTTP <status>" for any status other than 200 and the redirects.

inline constexpr std::string_view kProviderTimedOut = "Authentication provider timed out";
inline constexpr std::string_view kProviderBusy = "Authentication provider busy";

}  // namespace server::auth_refusal
