#pragma once
// Keeps one source of bad input, such as a client sending garbage, from
// writing a log line per datagram. Within an interval the first few lines are
// written and the rest only counted; the count goes out as one summary line
// when the source's next line opens a new interval, or when the source goes
// away. A source that kept quiet for an interval writes its next line at once.

#include <cstdint>
#include <string>

namespace server {

class LogRateLimiter {
public:
    static constexpr std::uint32_t kDefaultBurst = 5;
    static constexpr std::uint32_t kDefaultIntervalMs = 10000;

    // What to do with one line.
    struct Verdict {
        // Lines suppressed in the interval this line closes; when not 0,
        // summary() of it goes out before the line.
        std::uint32_t suppressed_before = 0;
        bool write = false;
    };

    explicit LogRateLimiter(std::uint32_t burst = kDefaultBurst,
                            std::uint32_t interval_ms = kDefaultIntervalMs);

    // For a line that wants out at `now_ms`, on any millisecond clock that
    // does not go back (a clock that does simply opens a new interval).
    Verdict admit(std::int64_t now_ms);
    // The lines suppressed and not reported yet; the count starts over.
    std::uint32_t take_suppressed();

    // "Suppressed <count> more line(s) of bad input within <interval> s"
    std::string summary(std::uint32_t count) const;

private:
    std::uint32_t burst_;
    std::uint32_t interval_ms_;
    bool open_ = false;
    std::int64_t interval_start_ = 0;
    std::uint32_t written_ = 0;
    std::uint32_t suppressed_ = 0;
};

}  // namespace server
