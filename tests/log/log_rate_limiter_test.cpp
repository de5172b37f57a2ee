// The limiter of bad-input log lines: a flood writes a bounded number of
// lines and every suppressed line is counted in a summary, a slow source is
// never held back, and a source that kept quiet writes its next line at once.

#include "log/log_rate_limiter.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace server {
namespace {

struct Written {
    int lines = 0;      // lines written as they came
    int summaries = 0;  // summary lines
    std::uint32_t summarised = 0;
};

// Feeds `count` lines, `spacing_ms` apart from `start_ms`.
Written feed(LogRateLimiter& limiter, int count, std::int64_t spacing_ms,
             std::int64_t start_ms = 0) {
    Written written;
    for (int i = 0; i < count; ++i) {
        const auto verdict = limiter.admit(start_ms + i * spacing_ms);
        if (verdict.suppressed_before != 0) {
            ++written.summaries;
            written.summarised += verdict.suppressed_before;
        }
        written.lines += verdict.write ? 1 : 0;
    }
    return written;
}

TEST(LogRateLimiter, AFloodWritesABoundedNumberOfLines) {
    const struct {
        std::string name;
        std::int64_t spacing_ms;
        int lines;
        int summaries;
    } cases[] = {
        // 5 lines per 10 s interval, then one summary as the next opens.
        {"all at once", 0, 5, 0},
        {"within one second", 1, 5, 0},
        {"over 100 seconds", 100, 50, 9},
        {"over 1000 seconds", 1000, 500, 99},
    };
    for (const auto& c : cases) {
        LogRateLimiter limiter;
        const Written written = feed(limiter, 1000, c.spacing_ms);
        EXPECT_EQ(written.lines, c.lines) << c.name;
        EXPECT_EQ(written.summaries, c.summaries) << c.name;
        // Nothing goes unaccounted: what was not written is in a summary or
        // still waiting for one.
        EXPECT_EQ(written.lines + written.summarised + limiter.take_suppressed(), 1000u) << c.name;
        EXPECT_EQ(limiter.take_suppressed(), 0u) << c.name;
    }
}

TEST(LogRateLimiter, ASlowSourceIsNeverHeldBack) {
    LogRateLimiter limiter;
    // Five lines per interval, the most a burst lets through.
    const Written written = feed(limiter, 1000, LogRateLimiter::kDefaultIntervalMs / 5);
    EXPECT_EQ(written.lines, 1000);
    EXPECT_EQ(written.summaries, 0);
}

TEST(LogRateLimiter, AQuietSourceWritesItsNextLineAtOnce) {
    const struct {
        std::string name;
        std::int64_t quiet_ms;  // after a flood of 1000 lines at time 0
        bool written;
        std::uint32_t summarised;
    } cases[] = {
        {"still within the flood's interval", LogRateLimiter::kDefaultIntervalMs - 1, false, 0},
        {"the flood's interval is over", LogRateLimiter::kDefaultIntervalMs, true, 995},
        {"an hour later", 3'600'000, true, 995},
        {"on a clock that went back", -1, true, 995},
    };
    for (const auto& c : cases) {
        LogRateLimiter limiter;
        feed(limiter, 1000, 0);
        const auto verdict = limiter.admit(c.quiet_ms);
        EXPECT_EQ(verdict.write, c.written) << c.name;
        EXPECT_EQ(verdict.suppressed_before, c.summarised) << c.name;
    }

    LogRateLimiter fresh;
    const auto first = fresh.admit(123);
    EXPECT_TRUE(first.write);
    EXPECT_EQ(first.suppressed_before, 0u);
}

TEST(LogRateLimiter, SummaryNamesTheCountAndTheInterval) {
    EXPECT_EQ(LogRateLimiter().summary(995), "Suppressed 995 more lines of bad input within 10 s");
    EXPECT_EQ(LogRateLimiter(3, 60000).summary(1),
              "Suppressed 1 more line of bad input within 60 s");
}

}  // namespace
}  // namespace server
