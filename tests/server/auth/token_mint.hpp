#pragma once
// Signed tokens for tests: key pairs made with Debian's openssl command, and
// JSON Web Tokens signed with them (or an HMAC key) through mbedTLS, as an
// identity provider would issue them.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarko::testing {

struct KeyPair {
    std::string private_pem;
    std::string public_pem;
};

// A fresh RSA key of `bits` bits, or an EC key on `curve` ("P-256",
// "P-384", "P-521"). Throws std::runtime_error when openssl fails.
KeyPair make_rsa_key(int bits = 2048);
KeyPair make_ec_key(std::string_view curve = "P-256");

// header.claims.signature with `alg` ("HS256", "RS256", "ES256", ...):
// HS* take `key` as the HMAC key, RS* and ES* as a private PEM key. "none"
// makes an unsigned token with an empty signature.
std::string mint_token_with_header(const nlohmann::json& header, const nlohmann::json& claims,
                                   std::string_view alg, std::string_view key);

// The same with the header {"alg": alg, "typ": "JWT"} (and "kid" when given).
std::string mint_token(const nlohmann::json& claims, std::string_view alg, std::string_view key,
                       std::string_view kid = {});

// Seconds since the epoch, now.
std::int64_t unix_now();

}  // namespace tarko::testing
