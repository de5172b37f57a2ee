#pragma once
// The keys a JWT provider row's secret holds, and the signature check with
// one of them. Each key has one kind, fixed by how it is written: a PEM
// public key is an RSA or EC key and nothing else, any other text is an HMAC
// key. A token can therefore never have its signature checked with a public
// key used as an HMAC secret (the HS/RS confusion), whatever it claims.
//
// Secret format: one key as it is (an HMAC key, or one PEM block), or several
// keys for rotation, each introduced by a line "kid: NAME" naming the key a
// token selects with its "kid" header:
//
//     kid: 2024-06
//     -----BEGIN PUBLIC KEY-----
//     ...
//     -----END PUBLIC KEY-----
//     kid: 2024-09
//     -----BEGIN PUBLIC KEY-----
//     ...
//
// An HMAC key after a "kid:" line is the one line that follows it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/provider_address.hpp"
#include "ser/result.hpp"

namespace server {

enum class JwtKeyKind : std::uint8_t { Hmac, Rsa, Ec };

class JwtKey {
public:
    JwtKey(JwtKey&&) noexcept;
    JwtKey& operator=(JwtKey&&) noexcept;
    ~JwtKey();

    // The key written in `text` (PEM block or HMAC key bytes), or what is
    // wrong with it.
    static tarko::ser::Result<JwtKey, std::string> parse(std::string kid, std::string_view text);

    const std::string& kid() const { return kid_; }
    JwtKeyKind kind() const { return kind_; }
    // Whether this key may check signatures of `algorithm`: the kind fits,
    // an HMAC key is at least as long as the hash (RFC 7518), an RSA key has
    // 2048 bits or more, an EC key is on the algorithm's curve.
    bool fits(JwtAlgorithm algorithm) const;
    // Whether `signature` signs `input` with this key under `algorithm`.
    // False for a key that does not fit.
    bool verify(JwtAlgorithm algorithm, std::string_view input, std::string_view signature) const;

private:
    struct PublicKey;
    JwtKey(std::string kid, JwtKeyKind kind);

    std::string kid_;
    JwtKeyKind kind_;
    std::string hmac_key_;
    std::unique_ptr<PublicKey> public_key_;
};

// The keys of a secret in the format above, or what is wrong with it (never
// quoting the secret).
tarko::ser::Result<std::vector<JwtKey>, std::string> parse_jwt_keys(std::string_view secret);

}  // namespace server
