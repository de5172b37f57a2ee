// A client that keeps sending what the peer must drop (commands beyond the
// receive windows, commands on channels the connection does not have) makes
// it write the first few lines and then one summary per interval, never a
// line per datagram.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "peer_harness.hpp"

namespace tarko::enet::testing {
namespace {

const std::string kReliableWindow =
    "Receive window `incoming_reliable` is too small! Dropping reliable packet!";
const std::string kUnreliableWindow =
    "Receive window `incoming_unreliable` is too small! Dropping unreliable packet!";
const std::string kUnknownChannel = "Protocol error: ENet: command on unknown channel 7";
const std::string kSummaryOf995 = "Suppressed 995 more lines of bad input within 10 s";

struct BadInput {
    std::string name;
    std::function<EnetCommand(std::uint32_t i)> command;
    LogLevel level;
    std::string line;
};

const BadInput kBadInputs[] = {
    {"reliable beyond the window", [](std::uint32_t i) { return reliable(1000 + i, "far"); },
     LogLevel::Error, kReliableWindow},
    {"unreliable beyond the window", [](std::uint32_t i) { return unreliable(0, 1000 + i, "far"); },
     LogLevel::Warning, kUnreliableWindow},
    {"a channel the connection lacks", [](std::uint32_t) { return reliable(1, "bad", 7); },
     LogLevel::Error, kUnknownChannel},
};

// 1000 datagrams of bad input within one millisecond.
void flood(PeerHarness& h, const BadInput& bad) {
    for (std::uint32_t i = 0; i < 1000; ++i)
        h.feed({bad.command(i)});
}

TEST(PeerBadInput, AFloodWritesTheFirstLinesAndThenOneSummary) {
    for (const auto& bad : kBadInputs) {
        SCOPED_TRACE(bad.name);
        PeerHarness h;
        h.connect();
        flood(h, bad);
        ASSERT_EQ(h.logs.size(), 5U);
        for (const auto& [level, text] : h.logs) {
            EXPECT_EQ(level, bad.level);
            EXPECT_EQ(text, bad.line);
        }

        // Once the interval is over, the next bad datagram brings the count
        // of the suppressed ones and is written itself.
        h.clock.advance(10000);
        h.feed({bad.command(1000)});
        ASSERT_EQ(h.logs.size(), 7U);
        EXPECT_EQ(h.logs[5], std::make_pair(LogLevel::Warning, kSummaryOf995));
        EXPECT_EQ(h.logs[6], std::make_pair(bad.level, bad.line));
        EXPECT_EQ(h.peer->state(), EnetConnectionState::Connected);
    }
}

TEST(PeerBadInput, TheCountOfSuppressedLinesIsReportedWhenThePeerGoes) {
    PeerHarness h;
    h.connect();
    flood(h, kBadInputs[0]);
    h.peer->disconnect(false);
    ASSERT_EQ(h.logs.size(), 6U);
    EXPECT_EQ(h.logs.back(), std::make_pair(LogLevel::Warning, kSummaryOf995));
}

}  // namespace
}  // namespace tarko::enet::testing
