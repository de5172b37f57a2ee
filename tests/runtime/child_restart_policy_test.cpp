// When a lost child starts again: the back-off doubles from one second up to
// thirty, starts afresh after a minute of health, and three deaths at start
// in a row give the child up.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "runtime/child_restart_policy.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;

struct Death {
    std::chrono::seconds lived;
    std::optional<std::chrono::milliseconds> delay;  // nullopt: given up
};

TEST(ChildRestartPolicy, Sequences) {
    const struct {
        const char* name;
        std::vector<Death> deaths;
    } rows[] = {
        {"doubling_up_to_thirty_seconds",
         {{10s, 1000ms},
          {10s, 2000ms},
          {10s, 4000ms},
          {10s, 8000ms},
          {10s, 16000ms},
          {10s, 30000ms},
          {10s, 30000ms}}},
        {"a_minute_of_health_resets", {{10s, 1000ms}, {10s, 2000ms}, {60s, 1000ms}, {10s, 2000ms}}},
        {"three_deaths_at_start_give_up", {{0s, 1000ms}, {1s, 2000ms}, {4s, std::nullopt}}},
        {"a_child_that_got_going_breaks_the_row",
         {{0s, 1000ms}, {1s, 2000ms}, {30s, 4000ms}, {0s, 8000ms}, {0s, 16000ms}}},
    };
    for (const auto& row : rows) {
        ChildRestartPolicy policy;
        for (std::size_t i = 0; i < row.deaths.size(); ++i)
            EXPECT_EQ(policy.on_death(row.deaths[i].lived), row.deaths[i].delay)
                << row.name << " death " << i;
    }
}

}  // namespace
}  // namespace server
