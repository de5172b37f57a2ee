#pragma once
// Checks a JSON Web Token (RFC 7519, signed as RFC 7515 compact
// serialisation) against a provider row: its algorithms, its keys and its
// audience. Nothing goes over the network.
//
// In order: the token's shape (three base64url parts, at most kMaxTokenBytes,
// a JSON header naming "alg" and no "crit" extensions); the algorithm, which
// must be one the row names ("none" never is); the signature, with the key
// the "kid" header names or, without one, any key of the right kind; then the
// claims: "sub" (required, a non-empty string), "exp" (required), "nbf" and
// "iat" (when present), each with kClockLeewaySeconds of leeway, and "aud"
// when the row names an audience.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/jwt_keys.hpp"
#include "server/auth/provider_address.hpp"

namespace server {

enum class JwtRefusal : std::uint8_t {
    None = 0,
    Malformed,
    AlgorithmNotAllowed,
    BadSignature,
    Expired,
    NotYetValid,
    WrongAudience,
};

// The client's refusal text of the reason class (auth_refusals.hpp).
std::string_view jwt_refusal_text(JwtRefusal refusal);

struct JwtOutcome {
    JwtRefusal refusal = JwtRefusal::None;
    std::string subject;  // the "sub" claim when accepted
};

class JwtVerifier {
public:
    static constexpr std::size_t kMaxTokenBytes = 16 * 1024;
    static constexpr std::size_t kMaxSubjectBytes = 256;
    static constexpr std::int64_t kClockLeewaySeconds = 30;

    // The verifier for `rules` with the keys of `secret`, or what makes the
    // pair unusable: a secret without a key fit for one of the algorithms.
    static tarko::ser::Result<JwtVerifier, std::string> create(JwtRules rules,
                                                                std::string_view secret);

    // Checks `token` at `now_unix_seconds`.
    JwtOutcome verify(std::string_view token, std::int64_t now_unix_seconds) const;

private:
    JwtVerifier(JwtRules rules, std::vector<JwtKey> keys);

    bool allows(JwtAlgorithm algorithm) const;
    bool signature_holds(JwtAlgorithm algorithm, const std::string* kid, std::string_view input,
                         std::string_view signature) const;

    JwtRules rules_;
    std::vector<JwtKey> keys_;
};

}  // namespace server
