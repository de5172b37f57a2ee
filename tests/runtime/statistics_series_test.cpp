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

void PrintTo(const TrimCase& c, std::ostream* os) {
    *os << c.name;
}

class StatisticsTrimTest : public ::testing::TestWithParam<TrimCase> {};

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

INSTANTIATE_TEST_SUITE_P(
    Window, StatisticsTrimTest,
    ::testing::Values(TrimCase{"single", {0s}, {0}},
                      TrimCase{"just_inside", {0s, 30s, 60'000'999'999ns}, {0, 1, 2}},
                      TrimCase{"exactly_the_window", {0s, 30s, 60'001'000'000ns}, {1, 2}},
                      TrimCase{"one_late_sample_drops_many", {0s, 1s, 2s, 3s, 62s}, {2, 3, 4}},
                      TrimCase{"long_gap_keeps_only_the_newest", {0s, 1s, 10min}, {2}},
                      TrimCase{"equal_times", {5s, 5s, 5s}, {0, 1, 2}}),
    [](const auto& param_info) { return param_info.param.name; });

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

}  // namespace
}  // namespace server
