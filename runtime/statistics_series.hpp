#pragma once
// One minute of time samples (busy or idle time per tick), oldest first.

#include <chrono>
#include <cstdint>
#include <deque>

namespace server {

class StatisticsSeries {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    struct Sample {
        TimePoint time;
        std::int32_t duration_us;
    };

    // Samples older than this, measured from the newest one, are dropped.
    static constexpr std::chrono::nanoseconds kWindow{60'001'000'000};

    // Appends a sample and drops the samples at the front that lie kWindow
    // or more before it. Times are expected in non-decreasing order.
    void append(TimePoint time, std::int32_t duration_us);

    const std::deque<Sample>& samples() const { return samples_; }

private:
    std::deque<Sample> samples_;
};

// A duration in whole microseconds (truncated), clamped to the sample range.
std::int32_t whole_microseconds(std::chrono::nanoseconds duration);

}  // namespace server
