#pragma once
// The seed of a randomised test. Every run prints the seed it used, and
// TARKO_TEST_SEED=<that number> runs the test again with it, e.g.
//   TARKO_TEST_SEED=1606 build/tests/ser/ser_tests --gtest_filter='*V16*'

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

namespace tarko::test {

inline constexpr const char* kSeedVariable = "TARKO_TEST_SEED";

// TARKO_TEST_SEED when it holds a decimal number that fits 32 bits, else
// `fallback` (a fixed number, or a fresh one for tests that should see other
// draws on every run); printed with `what` either way.
inline std::uint32_t test_seed(std::string_view what, std::uint32_t fallback) {
    std::uint32_t seed = fallback;
    if (const char* given = std::getenv(kSeedVariable); given != nullptr && *given != '\0') {
        char* end = nullptr;
        const unsigned long long parsed = std::strtoull(given, &end, 10);
        if (*end == '\0' && given[0] != '-' && parsed <= UINT32_MAX)
            seed = static_cast<std::uint32_t>(parsed);
        else
            std::cout << kSeedVariable << "='" << given << "' is no 32-bit number: ignored\n";
    }
    std::cout << what << " seed " << seed << " (" << kSeedVariable << "=" << seed
              << " replays it)\n";
    return seed;
}

}  // namespace tarko::test
