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

    // Smallest, average (fraction dropped) and largest sample, in
    // microseconds, of the newest samples whose age at `now` in whole
    // milliseconds is at most `duration_ms`; the walk from the newest stops
    // at the first older one. All 0 for an empty window.
    struct Window {
        std::uint32_t min = 0;
        std::uint32_t avg = 0;
        std::uint32_t max = 0;
    };
    Window window(TimePoint now, std::uint32_t duration_ms) const;

    const std::deque<Sample>& samples() const { return samples_; }

private:
    std::deque<Sample> samples_;
};

// A duration in whole microseconds (truncated), clamped to the sample range.
std::int32_t whole_microseconds(std::chrono::nanoseconds duration);

}  // namespace server
