// The one-minute window of the busy and idle series, and the microsecond
// conversion of their samples.

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

#include "runtime/statistics_series.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;
using TimePoint = StatisticsSeries::TimePoint;

struct TrimCase {
    const char* name;
    std::vector<std::chrono::nanoseconds> times;  // offsets of the appended samples
    std::vector<int> kept;                        // indexes of the samples left, oldest first
};

// GoogleTest finds this overload by argument type and prints the case name on failure instead of
// the raw bytes.
void PrintTo(const TrimCase& c, std::ostream* os) {
    *os << c.name;
}

class StatisticsTrimTest : public ::testing::TestWithParam<TrimCase> {};

// Each sample's value is its index, so the values left over tell which samples went. Trimming is
// part of append: no other call comes before the check.
TEST_P(StatisticsTrimTest, KeepsTheLastMinute) {
    const TimePoint base{std::chrono::hours(5)};
    StatisticsSeries series;
    const auto& c = GetParam();
    for (std::size_t i = 0; i < c.times.size(); ++i)
        series.append(base + c.times[i], static_cast<std::int32_t>(i));

    std::vector<int> kept;
    for (const auto& sample : series.samples())
        kept.push_back(sample.duration_us);
    EXPECT_EQ(kept, c.kept);
}

// Age is counted from the newest sample in whole milliseconds, and a sample goes once it exceeds
// 60000. At 60.000999999 s the first sample is 60000 ms old and stays; at 60.001 s it is 60001 ms
// old and goes. With the newest at 62 s, the samples at 0 s and 1 s go together, while the one at
// 2 s is exactly a minute old and stays.
INSTANTIATE_TEST_SUITE_P(
    Window, StatisticsTrimTest,
    ::testing::Values(TrimCase{"single", {0s}, {0}},
                      TrimCase{"just_inside", {0s, 30s, 60'000'999'999ns}, {0, 1, 2}},
                      TrimCase{"exactly_the_window", {0s, 30s, 60'001'000'000ns}, {1, 2}},
                      TrimCase{"one_late_sample_drops_many", {0s, 1s, 2s, 3s, 62s}, {2, 3, 4}},
                      TrimCase{"long_gap_keeps_only_the_newest", {0s, 1s, 10min}, {2}},
                      TrimCase{"equal_times", {5s, 5s, 5s}, {0, 1, 2}}),
    [](const auto& param_info) { return param_info.param.name; });

// Fractions are cut, so 1999 ns gives 1. An hour is 3,600,000,000 microseconds, more than the
// 2,147,483,647 an int32 can hold, so it becomes the largest value, and minus an hour the
// smallest.
TEST(WholeMicroseconds, TruncatesAndClamps) {
    const struct {
        std::chrono::nanoseconds in;
        std::int32_t out;
    } rows[] = {
        {0ns, 0},
        {999ns, 0},
        {1999ns, 1},
        {125ms, 125000},
        {std::chrono::hours(1), std::numeric_limits<std::int32_t>::max()},
        {-std::chrono::hours(1), std::numeric_limits<std::int32_t>::min()},
    };
    for (const auto& row : rows)
        EXPECT_EQ(whole_microseconds(row.in), row.out) << row.in.count() << " ns";
}

struct WindowCase {
    const char* name;
    std::vector<std::pair<std::chrono::nanoseconds, std::int32_t>> samples;  // offset, value
    std::chrono::nanoseconds now;
    std::uint32_t duration_ms;
    StatisticsSeries::Window expected;
};

void PrintTo(const WindowCase& c, std::ostream* os) {
    *os << c.name;
}

class StatisticsWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(StatisticsWindowTest, SummarisesTheNewestSamples) {
    const TimePoint base{std::chrono::hours(5)};
    StatisticsSeries series;
    const auto& c = GetParam();
    for (const auto& [offset, value] : c.samples)
        series.append(base + offset, value);
    const auto window = series.window(base + c.now, c.duration_ms);
    EXPECT_EQ(window.min, c.expected.min);
    EXPECT_EQ(window.avg, c.expected.avg);
    EXPECT_EQ(window.max, c.expected.max);
}

// Three of these add up to 6,442,450,941, too much for 32 bits even unsigned, yet their average
// must be this same value.
constexpr std::int32_t kBig = std::numeric_limits<std::int32_t>::max();

// A sample counts while its age in whole milliseconds is at most the duration. With now at
// 1001.999999 ms and a duration of 1000, the sample at 0 ms is 1001 ms old and left out, while the
// one at 1 ms is 1000 ms old and counted; 3 and 8 then average 5.5, cut to 5. With no sample in
// range all three results are 0.
INSTANTIATE_TEST_SUITE_P(
    Windows, StatisticsWindowTest,
    ::testing::Values(
        WindowCase{"empty_series", {}, 0s, 1000, {0, 0, 0}},
        WindowCase{"nothing_recent", {{0s, 5}}, 2s, 1000, {0, 0, 0}},
        WindowCase{"age_in_whole_ms_may_equal_the_duration",
                   {{0s, 7}, {1ms, 3}, {2ms, 8}},
                   1001'999'999ns,
                   1000,
                   {3, 5, 8}},
        WindowCase{"average_drops_the_fraction", {{0s, 1}, {0s, 2}}, 0s, 0, {1, 1, 2}},
        WindowCase{"walk_stops_at_the_first_old_sample",
                   {{0s, 100}, {5s, 1}, {6s, 3}},
                   6s,
                   1000,
                   {1, 2, 3}},
        // Three samples of the largest value: a 32-bit sum would wrap.
        WindowCase{"sum_in_64_bits",
                   {{0s, kBig}, {0s, kBig}, {0s, kBig}},
                   0s,
                   50,
                   {static_cast<std::uint32_t>(kBig), static_cast<std::uint32_t>(kBig),
                    static_cast<std::uint32_t>(kBig)}}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace server
