// Signed tokens against provider rows: exactly the valid tokens pass, every
// refusal names its reason class, and rows that could be misread (a public
// key taken as an HMAC secret, a key too weak for its algorithm) are refused
// when the verifier is made.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/auth/jwt_verifier.hpp"
#include "server/auth/provider_address.hpp"
#include "token_mint.hpp"

namespace server {
namespace {

using nlohmann::json;
using tarko::testing::KeyPair;
using tarko::testing::mint_token;

constexpr std::int64_t kNow = 1'700'000'000;
const std::string kMacKey = "0123456789abcdef0123456789abcdef-hs256";
const std::string kOtherMacKey = "fedcba9876543210fedcba9876543210-other";
const std::string kLongMacKey(64, 'k');

struct Keys {
    KeyPair rsa = tarko::testing::make_rsa_key();
    KeyPair other_rsa = tarko::testing::make_rsa_key();
    KeyPair weak_rsa = tarko::testing::make_rsa_key(1024);
    KeyPair ec = tarko::testing::make_ec_key("P-256");
    KeyPair ec384 = tarko::testing::make_ec_key("P-384");
};

const Keys& keys() {
    static const Keys made;
    return made;
}

json claims(json extra = json::object()) {
    json base = {{"sub", "alice"}, {"exp", kNow + 600}, {"iat", kNow - 5}};
    for (auto& [name, value] : extra.items()) {
        if (value.is_null())
            base.erase(name);
        else
            base[name] = value;
    }
    return base;
}

JwtVerifier verifier(std::string_view auth_url, std::string_view secret) {
    auto address = parse_provider_address(auth_url);
    EXPECT_TRUE(address) << address.error();
    auto made = JwtVerifier::create(std::get<JwtRules>(*address), secret);
    EXPECT_TRUE(made) << made.error();
    return std::move(*made);
}

struct TokenCase {
    const char* name;
    std::string auth_url;
    std::function<std::string()> secret;
    std::function<std::string()> token;
    JwtRefusal expected;
};

TEST(JwtVerifier, AcceptsExactlyTheValidTokensAndNamesEveryRefusal) {
    const Keys& k = keys();
    const auto mac = [] { return kMacKey; };
    const auto rsa_public = [&] { return k.rsa.public_pem; };
    const auto ec_public = [&] { return k.ec.public_pem; };
    const auto rotated = [&] {
        return "kid: 2024-06\n" + k.other_rsa.public_pem + "kid: 2024-09\n" + k.rsa.public_pem;
    };
    const auto mixed = [&] { return "kid: rsa\n" + k.rsa.public_pem + "kid: mac\n" + kMacKey + "\n"; };
    const std::vector<TokenCase> rows = {
        {"valid HS256", "jwt:HS256", mac, [] { return mint_token(claims(), "HS256", kMacKey); },
         JwtRefusal::None},
        {"valid HS512", "jwt:HS512", [] { return kLongMacKey; },
         [] { return mint_token(claims(), "HS512", kLongMacKey); }, JwtRefusal::None},
        {"valid RS256", "jwt:RS256", rsa_public,
         [&] { return mint_token(claims(), "RS256", k.rsa.private_pem); }, JwtRefusal::None},
        {"valid ES256", "jwt:ES256", ec_public,
         [&] { return mint_token(claims(), "ES256", k.ec.private_pem); }, JwtRefusal::None},
        {"valid ES384 beside RS256", "jwt:RS256,ES384",
         [&] { return "kid: r\n" + k.rsa.public_pem + "kid: e\n" + k.ec384.public_pem; },
         [&] { return mint_token(claims(), "ES384", k.ec384.private_pem, "e"); },
         JwtRefusal::None},
        {"expired within the leeway", "jwt:HS256", mac,
         [] { return mint_token(claims({{"exp", kNow - 29}}), "HS256", kMacKey); },
         JwtRefusal::None},
        {"expired", "jwt:HS256", mac,
         [] { return mint_token(claims({{"exp", kNow - 31}}), "HS256", kMacKey); },
         JwtRefusal::Expired},
        {"not yet valid (nbf)", "jwt:HS256", mac,
         [] { return mint_token(claims({{"nbf", kNow + 60}}), "HS256", kMacKey); },
         JwtRefusal::NotYetValid},
        {"issued in the future (iat)", "jwt:HS256", mac,
         [] { return mint_token(claims({{"iat", kNow + 60}}), "HS256", kMacKey); },
         JwtRefusal::NotYetValid},
        {"nbf within the leeway", "jwt:HS256", mac,
         [] { return mint_token(claims({{"nbf", kNow + 20}}), "HS256", kMacKey); },
         JwtRefusal::None},
        {"wrong HMAC key", "jwt:HS256", mac,
         [] { return mint_token(claims(), "HS256", kOtherMacKey); }, JwtRefusal::BadSignature},
        {"wrong RSA key", "jwt:RS256", rsa_public,
         [&] { return mint_token(claims(), "RS256", k.other_rsa.private_pem); },
         JwtRefusal::BadSignature},
        {"alg none", "jwt:HS256", mac, [] { return mint_token(claims(), "none", ""); },
         JwtRefusal::AlgorithmNotAllowed},
        {"an algorithm the row does not name", "jwt:HS256", mac,
         [] { return mint_token(claims(), "HS384", kLongMacKey); },
         JwtRefusal::AlgorithmNotAllowed},
        // The public key is public: a forger signs HS256 with its PEM text.
        {"HS/RS confusion on an RS256 row", "jwt:RS256", rsa_public,
         [&] { return mint_token(claims(), "HS256", k.rsa.public_pem); },
         JwtRefusal::AlgorithmNotAllowed},
        {"HS/RS confusion on a row naming both", "jwt:RS256,HS256", mixed,
         [&] { return mint_token(claims(), "HS256", k.rsa.public_pem, "rsa"); },
         JwtRefusal::BadSignature},
        {"HS256 on a row naming both", "jwt:RS256,HS256", mixed,
         [&] { return mint_token(claims(), "HS256", kMacKey, "mac"); }, JwtRefusal::None},
        {"wrong audience", "jwt:HS256?aud=my-game", mac,
         [] { return mint_token(claims({{"aud", "other-game"}}), "HS256", kMacKey); },
         JwtRefusal::WrongAudience},
        {"no audience where the row names one", "jwt:HS256?aud=my-game", mac,
         [] { return mint_token(claims(), "HS256", kMacKey); }, JwtRefusal::WrongAudience},
        {"audience among several", "jwt:HS256?aud=my-game", mac,
         [] {
             return mint_token(claims({{"aud", json::array({"a", "my-game"})}}), "HS256", kMacKey);
         },
         JwtRefusal::None},
        {"missing sub", "jwt:HS256", mac,
         [] { return mint_token(claims({{"sub", nullptr}}), "HS256", kMacKey); },
         JwtRefusal::Malformed},
        {"empty sub", "jwt:HS256", mac,
         [] { return mint_token(claims({{"sub", ""}}), "HS256", kMacKey); },
         JwtRefusal::Malformed},
        {"missing exp", "jwt:HS256", mac,
         [] { return mint_token(claims({{"exp", nullptr}}), "HS256", kMacKey); },
         JwtRefusal::Malformed},
        {"exp as text", "jwt:HS256", mac,
         [] { return mint_token(claims({{"exp", "tomorrow"}}), "HS256", kMacKey); },
         JwtRefusal::Malformed},
        {"critical extension", "jwt:HS256", mac,
         [] {
             return tarko::testing::mint_token_with_header(
                 {{"alg", "HS256"}, {"crit", json::array({"x"})}, {"x", 1}}, claims(), "HS256",
                 kMacKey);
         },
         JwtRefusal::Malformed},
        {"not three parts", "jwt:HS256", mac, [] { return std::string("abc.def"); },
         JwtRefusal::Malformed},
        {"four parts", "jwt:HS256", mac,
         [] { return mint_token(claims(), "HS256", kMacKey) + ".x"; }, JwtRefusal::Malformed},
        {"header not base64url", "jwt:HS256", mac, [] { return std::string("e+J.e30.AA"); },
         JwtRefusal::Malformed},
        {"header not JSON", "jwt:HS256", mac, [] { return std::string("bm90IGpzb24.e30.AA"); },
         JwtRefusal::Malformed},
        {"1 MB token", "jwt:HS256", mac,
         [] {
             return mint_token(claims({{"pad", std::string(1 << 20, 'x')}}), "HS256", kMacKey);
         },
         JwtRefusal::Malformed},
        {"rotated kid: the new key", "jwt:RS256", rotated,
         [&] { return mint_token(claims(), "RS256", k.rsa.private_pem, "2024-09"); },
         JwtRefusal::None},
        {"rotated kid: the old key", "jwt:RS256", rotated,
         [&] { return mint_token(claims(), "RS256", k.other_rsa.private_pem, "2024-06"); },
         JwtRefusal::None},
        {"rotated kid: a key signed under another's name", "jwt:RS256", rotated,
         [&] { return mint_token(claims(), "RS256", k.other_rsa.private_pem, "2024-09"); },
         JwtRefusal::BadSignature},
        {"rotated kid: an unknown kid", "jwt:RS256", rotated,
         [&] { return mint_token(claims(), "RS256", k.rsa.private_pem, "2025-01"); },
         JwtRefusal::BadSignature},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const JwtVerifier check = verifier(row.auth_url, row.secret());
        const JwtOutcome outcome = check.verify(row.token(), kNow);
        EXPECT_EQ(outcome.refusal, row.expected) << jwt_refusal_text(outcome.refusal);
        EXPECT_EQ(outcome.subject, row.expected == JwtRefusal::None ? "alice" : "");
    }
}

TEST(JwtVerifier, RefusesRowsWhoseKeysDoNotFitTheirAlgorithms) {
    const Keys& k = keys();
    const struct {
        const char* name;
        std::string auth_url;
        std::string secret;
    } rows[] = {
        {"HMAC key shorter than the hash", "jwt:HS256", "short-key"},
        {"HS512 with a 32-byte key", "jwt:HS512", kMacKey},
        {"a public key is no HMAC key", "jwt:HS256", k.rsa.public_pem},
        {"an HMAC key is no RSA key", "jwt:RS256", kMacKey},
        {"RSA key of 1024 bits", "jwt:RS256", k.weak_rsa.public_pem},
        {"ES256 with a P-384 key", "jwt:ES256", k.ec384.public_pem},
        {"two PEM blocks without kid lines", "jwt:RS256", k.rsa.public_pem + k.other_rsa.public_pem},
        {"the same kid twice", "jwt:HS256", "kid: a\n" + kMacKey + "\nkid: a\n" + kMacKey},
        {"garbage PEM", "jwt:RS256", "-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto address = parse_provider_address(row.auth_url);
        ASSERT_TRUE(address);
        auto made = JwtVerifier::create(std::get<JwtRules>(*address), row.secret);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().find("PRIVATE"), std::string::npos);
        EXPECT_EQ(made.error().find(kMacKey), std::string::npos) << made.error();
    }
}

TEST(ProviderAddress, ReadsTheKindOfProviderOrSaysWhatIsWrong) {
    const struct {
        const char* auth_url;
        bool usable;
    } rows[] = {
        {"jwt:HS256", true},
        {"jwt:RS256,ES256?aud=my-game", true},
        {"jwt:none", false},
        {"jwt:HS256,none", false},
        {"jwt:PS256", false},
        {"jwt:", false},
        {"jwt:HS256?aud=", false},
        {"jwt:HS256?issuer=x", false},
        {"https://auth.example.org/check", true},
        {"http://127.0.0.1:8080/check", true},
        {"http://localhost/check", true},
        {"http://[::1]:9000/", true},
        {"http://auth.example.org/check", false},
        {"https://user:pass@auth.example.org/", false},
        {"ftp://example.org/", false},
        {"https://", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.auth_url);
        const auto address = parse_provider_address(row.auth_url);
        EXPECT_EQ(address.has_value(), row.usable) << (address ? "" : address.error());
    }
}

}  // namespace
}  // namespace server
