#pragma once
// What the authentication fuzzers run on one input, shared with the corpus
// replay tests: a token against verifiers of every kind of key, and a
// backend's answer.

#include <cstdint>
#include <span>
#include <string_view>

#include "server/auth/backend_call.hpp"
#include "server/auth/jwt_verifier.hpp"

namespace server::fuzzing {

inline constexpr std::int64_t kFuzzNow = 1'700'000'000;

// A fixed public key: the fuzzer cannot forge a signature for it, but walks
// every check in front of the ECDSA one.
inline constexpr std::string_view kFuzzEcPublicKey =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEoP9J3ZBm17wQfybjmFC7umA49Wnh\n"
    "gAJi4H4m4OXYophyTibCccUmO7eMUPcXc/QG4TZVN47icFBmsDFgjppxbw==\n"
    "-----END PUBLIC KEY-----\n";

inline void check_token(std::span<const std::uint8_t> data) {
    static const JwtVerifier hmac = *JwtVerifier::create(
        JwtRules{{JwtAlgorithm::HS256, JwtAlgorithm::HS512}, std::string("fuzz-game")},
        "kid: a\nfuzzing-hmac-key-0123456789abcdef0123456789abcdef0123456789abcdef-long\n"
        "kid: b\nanother-fuzzing-hmac-key-0123456789abcdef0123456789abcdef0123456789ab\n");
    static const JwtVerifier ec =
        *JwtVerifier::create(JwtRules{{JwtAlgorithm::ES256}, std::nullopt}, kFuzzEcPublicKey);
    const std::string_view token(reinterpret_cast<const char*>(data.data()), data.size());
    (void)hmac.verify(token, kFuzzNow);
    (void)ec.verify(token, kFuzzNow);
}

inline void read_backend_answer(std::span<const std::uint8_t> data) {
    const std::string_view body(reinterpret_cast<const char*>(data.data()), data.size());
    (void)parse_backend_answer(body);
}

}  // namespace server::fuzzing
