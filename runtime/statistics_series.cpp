/*
 * Keeps timed samples in a deque that trims itself on each append, and answers minimum, average
 * and maximum queries by walking back from the newest sample. The cost of a query therefore
 * follows the window asked for, not the minute stored.
 */
#include "runtime/statistics_series.hpp"

#include <algorithm>
#include <limits>

namespace server {

void StatisticsSeries::append(TimePoint time, std::int32_t duration_us) {
    samples_.push_back(Sample{time, duration_us});
    // The sample just pushed has age zero, so the loop ends before the deque can run empty.
    while (time - samples_.front().time >= kWindow)
        samples_.pop_front();
}

StatisticsSeries::Window StatisticsSeries::window(TimePoint now, std::uint32_t duration_ms) const {
    std::uint32_t min = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t max = 0;
    // A minute of samples at up to several thousand ticks a second can pass
    // 2^32 microseconds in total: the sum needs 64 bits.
    std::uint64_t sum = 0;
    std::uint64_t count = 0;
    for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
        const auto age =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - it->time).count();
        if (age > static_cast<std::int64_t>(duration_ms))
            break;
        // A negative duration counts as 0; cast unchanged, it would wrap to a huge unsigned value.
        const auto value = static_cast<std::uint32_t>(std::max(it->duration_us, 0));
        min = std::min(min, value);
        max = std::max(max, value);
        sum += value;
        ++count;
    }
    if (count == 0)
        return {};
    return {min, static_cast<std::uint32_t>(sum / count), max};
}

std::int32_t whole_microseconds(std::chrono::nanoseconds duration) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        us, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace server
