#include "runtime/statistics_series.hpp"

#include <algorithm>
#include <limits>

namespace server {

void StatisticsSeries::append(TimePoint time, std::int32_t duration_us) {
    samples_.push_back(Sample{time, duration_us});
    while (time - samples_.front().time >= kWindow)
        samples_.pop_front();
}

std::int32_t whole_microseconds(std::chrono::nanoseconds duration) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(
        us, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace server
