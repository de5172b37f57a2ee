/*
 * Each answer depends on earlier deaths, through the stored delay and the count of early deaths in
 * a row.
 */
#include "runtime/child_restart_policy.hpp"

#include <algorithm>

namespace server {

std::optional<std::chrono::milliseconds> ChildRestartPolicy::on_death(Duration lived) {
    if (lived >= kHealthyAfter)
        next_delay_ = kFirstDelay;
    if (lived < kStartGrace) {
        if (++start_deaths_ >= kStartDeathsToGiveUp)
            return std::nullopt;
    } else {
        start_deaths_ = 0;
    }
    const auto delay = next_delay_;
    // Children dying after 10 seconds each wait 1, 2, 4, 8, 16, then 30 seconds.
    next_delay_ = std::min(next_delay_ * 2, std::chrono::milliseconds(kLongestDelay));
    return delay;
}

}  // namespace server
