// Signed-token checks per second on one core: the whole check of a valid
// token (shape, algorithm, signature, claims) as the name server runs it for
// each client that authenticates with a JWT provider.
//
//   build/bench/server/bench_jwt_check

#include <benchmark/benchmark.h>

#include "server/auth/jwt_verifier.hpp"
#include "server/auth/provider_address.hpp"
#include "token_mint.hpp"

namespace {

using server::JwtVerifier;

const std::string kMacKey = "benchmark-hmac-key-0123456789abcdef0123456789";

JwtVerifier make_verifier(std::string_view auth_url, std::string_view secret) {
    auto address = server::parse_provider_address(auth_url);
    return std::move(*JwtVerifier::create(std::get<server::JwtRules>(*address), secret));
}

nlohmann::json claims() {
    const auto now = tarko::testing::unix_now();
    return {{"sub", "player-123456"}, {"exp", now + 3600}, {"iat", now}, {"aud", "bench-game"}};
}

void check(benchmark::State& state, const JwtVerifier& verifier, const std::string& token) {
    const auto now = tarko::testing::unix_now();
    for (auto _ : state) {
        auto outcome = verifier.verify(token, now);
        if (outcome.refusal != server::JwtRefusal::None) {
            state.SkipWithError("the token was refused");
            return;
        }
        benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_JwtCheckHS256(benchmark::State& state) {
    static const auto verifier = make_verifier("jwt:HS256?aud=bench-game", kMacKey);
    static const auto token = tarko::testing::mint_token(claims(), "HS256", kMacKey);
    check(state, verifier, token);
}

void BM_JwtCheckES256(benchmark::State& state) {
    static const auto key = tarko::testing::make_ec_key("P-256");
    static const auto verifier = make_verifier("jwt:ES256?aud=bench-game", key.public_pem);
    static const auto token = tarko::testing::mint_token(claims(), "ES256", key.private_pem);
    check(state, verifier, token);
}

void BM_JwtCheckRS256(benchmark::State& state) {
    static const auto key = tarko::testing::make_rsa_key();
    static const auto verifier = make_verifier("jwt:RS256?aud=bench-game", key.public_pem);
    static const auto token = tarko::testing::mint_token(claims(), "RS256", key.private_pem);
    check(state, verifier, token);
}

BENCHMARK(BM_JwtCheckHS256);
BENCHMARK(BM_JwtCheckES256);
BENCHMARK(BM_JwtCheckRS256);

}  // namespace

BENCHMARK_MAIN();
