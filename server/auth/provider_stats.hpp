#pragma once
// Running totals of the authentication providers for the operator's metrics:
// calls by kind of provider and result, and their latency.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace server {

enum class ProviderKind : std::uint8_t { Jwt = 0, Backend = 1 };
inline constexpr std::size_t kProviderKinds = 2;

enum class ProviderResult : std::uint8_t {
    Accepted = 0,
    Denied,       // the backend refused the client
    Invalid,      // the token did not hold
    Unavailable,  // the provider could not give an answer (or is not configured)
    TimedOut,
    Busy,       // too many checks of the application under way
    Abandoned,  // the client left before the answer came
};
inline constexpr std::size_t kProviderResults = 7;

// "jwt", "backend"; "accepted", "denied", "invalid", "unavailable",
// "timeout", "busy", "abandoned": the metric labels.
std::string_view provider_kind_label(ProviderKind kind);
std::string_view provider_result_label(ProviderResult result);

// Cumulative buckets of seconds, as Prometheus histograms count them.
struct LatencyHistogram {
    static constexpr std::array<double, 9> kBounds{0.0005, 0.001, 0.005, 0.025, 0.1,
                                                   0.25,   0.5,   1.0,   2.5};
    // counts[i]: observations <= kBounds[i]; the last entry counts all.
    std::array<std::uint64_t, kBounds.size() + 1> counts{};
    double sum_seconds = 0;

    void add(double seconds) {
        for (std::size_t i = 0; i < kBounds.size(); ++i) {
            if (seconds <= kBounds[i])
                ++counts[i];
        }
        ++counts.back();
        sum_seconds += seconds;
    }
};

struct ProviderStats {
    std::array<std::array<std::uint64_t, kProviderResults>, kProviderKinds> calls{};
    // Calls that reached a provider (a token checked, a backend asked).
    std::array<LatencyHistogram, kProviderKinds> latency{};

    std::uint64_t count(ProviderKind kind, ProviderResult result) const {
        return calls[static_cast<std::size_t>(kind)][static_cast<std::size_t>(result)];
    }
};

}  // namespace server
