#include <gtest/gtest.h>

#include <vector>

#include "enet/peer_timers.hpp"

namespace tarko::enet {
namespace {

std::vector<std::uint16_t> due_at(PeerTimers& timers, std::uint64_t now_ms) {
    std::vector<std::uint16_t> out;
    timers.take_due(now_ms, out);
    return out;
}

// Ids from the first to the last one a port hands out, so the slots grow
// while entries wait: each peer comes due once, at its earliest time.
TEST(PeerTimers, EachPeerComesDueOnceAtItsEarliestTimeAcrossAllIds) {
    PeerTimers timers;
    timers.schedule(65535, 30);
    timers.schedule(1, 10);
    timers.schedule(70, 20);
    timers.schedule(5000, 40);
    timers.schedule(70, 25);     // later than its entry: kept at 20
    timers.schedule(5000, 15);   // earlier: replaces 40
    timers.schedule(65535, 0);   // the very first millisecond counts as 1
    EXPECT_EQ(timers.next_due(), 1U);
    EXPECT_EQ(due_at(timers, 9), (std::vector<std::uint16_t>{65535}));
    EXPECT_EQ(due_at(timers, 20), (std::vector<std::uint16_t>{1, 5000, 70}));
    EXPECT_TRUE(due_at(timers, 100).empty());  // the replaced entries are skipped
    EXPECT_FALSE(timers.next_due().has_value());
    // Taken ids can be scheduled again, later than before.
    timers.schedule(70, 200);
    EXPECT_EQ(due_at(timers, 200), (std::vector<std::uint16_t>{70}));
}

}  // namespace
}  // namespace tarko::enet
