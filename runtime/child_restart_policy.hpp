#pragma once
// When a lost child process is started again: after a back-off that starts at
// one second and doubles up to thirty, back to one second once a child had
// stayed up for a minute. A child that dies at start three times in a row is
// given up: whatever kills it will kill the next one too.

#include <chrono>
#include <optional>

namespace server {

class ChildRestartPolicy {
public:
    using Duration = std::chrono::steady_clock::duration;

    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kLongestDelay{30000};
    // Up this long, a child was healthy: the back-off starts afresh.
    static constexpr std::chrono::seconds kHealthyAfter{60};
    // Dead within this time of its start, a child died at start.
    static constexpr std::chrono::seconds kStartGrace{5};
    static constexpr int kStartDeathsToGiveUp = 3;

    // A child that had been up for `lived` died: the delay before the next
    // start, or nothing when the child is given up.
    std::optional<std::chrono::milliseconds> on_death(Duration lived);

    int start_deaths() const { return start_deaths_; }

private:
    std::chrono::milliseconds next_delay_ = kFirstDelay;
    int start_deaths_ = 0;
};

}  // namespace server
