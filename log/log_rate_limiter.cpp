/*
 * Counts lines against the burst in windows that start with the line that opens them, not on a
 * fixed clock grid. Opening a window hands the previous suppressed count to the caller, so it is
 * reported once.
 */
#include "log/log_rate_limiter.hpp"

namespace server {

LogRateLimiter::LogRateLimiter(std::uint32_t burst, std::uint32_t interval_ms)
    : burst_(burst), interval_ms_(interval_ms) {}

LogRateLimiter::Verdict LogRateLimiter::admit(std::int64_t now_ms) {
    Verdict verdict;
    // With the default 10000 ms, a window opened at 1000 lasts through 10999; a line at 11000
    // opens the next.
    const bool interval_over = now_ms < interval_start_ || now_ms - interval_start_ >= interval_ms_;
    if (!open_ || interval_over) {
        verdict.suppressed_before = take_suppressed();
        open_ = true;
        interval_start_ = now_ms;
        written_ = 0;
    }
    if (written_ < burst_) {
        ++written_;
        verdict.write = true;
    } else {
        ++suppressed_;
    }
    return verdict;
}

std::uint32_t LogRateLimiter::take_suppressed() {
    const std::uint32_t count = suppressed_;
    suppressed_ = 0;
    return count;
}

std::string LogRateLimiter::summary(std::uint32_t count) const {
    return "Suppressed " + std::to_string(count) + (count == 1 ? " more line" : " more lines") +
           " of bad input within " + std::to_string(interval_ms_ / 1000) + " s";
}

}  // namespace server
