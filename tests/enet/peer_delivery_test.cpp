#include <gtest/gtest.h>

#include "peer_harness.hpp"

namespace tarko::enet {
namespace {

using namespace testing;
using Texts = std::vector<std::string>;

// Each row: datagrams (one per inner list) arrive, then the peer services.
struct ArrivalCase {
    const char* name;
    std::vector<std::vector<EnetCommand>> datagrams;
    bool service_between;  // service after every datagram instead of once
    // The payload texts in the order the peer must hand them over; whatever was fed but is not
    // listed must be dropped.
    Texts delivered;
};

std::vector<ArrivalCase> arrival_cases() {
    std::vector<ArrivalCase> rows;
    auto add = [&](const char* name, bool between, Texts expected,
                   std::vector<std::vector<EnetCommand>> datagrams) {
        rows.push_back({name, std::move(datagrams), between, std::move(expected)});
    };
    {
        std::vector<std::vector<EnetCommand>> d(3);
        d[0].push_back(reliable(1, "r1"));
        // Reliable 3 is held over a service until 2 fills the gap; then both are delivered in
        // sequence.
        d[1].push_back(reliable(3, "r3"));
        d[2].push_back(reliable(2, "r2"));
        add("reliable_reordered", true, {"r1", "r2", "r3"}, std::move(d));
    }
    {
        std::vector<std::vector<EnetCommand>> d(3);
        d[0].push_back(reliable(1, "r1"));
        // The repeats carry another text, so a repeat delivered in place of the first would show.
        d[1].push_back(reliable(1, "again"));
        d[2].push_back(reliable(1, "again"));
        add("reliable_duplicates", true, {"r1"}, std::move(d));
    }
    {
        // Unreliable after reliable 1 waits for it.
        std::vector<std::vector<EnetCommand>> d(2);
        d[0].push_back(unreliable(1, 1, "u1"));
        d[1].push_back(reliable(1, "r1"));
        add("unreliable_waits_for_its_reliable", false, {"r1", "u1"}, std::move(d));
    }
    {
        // Reliable 2 delivered first: unreliable of position 1 is stale.
        std::vector<std::vector<EnetCommand>> d(2);
        d[0].push_back(reliable(1, "r1"));
        d[0].push_back(reliable(2, "r2"));
        d[1].push_back(unreliable(1, 1, "late"));
        add("unreliable_of_earlier_position_dropped", true, {"r1", "r2"}, std::move(d));
    }
    {
        std::vector<std::vector<EnetCommand>> d(2);
        // The first service delivers sequence 2, after which the older 1 is stale.
        d[0].push_back(unreliable(0, 2, "u2"));
        d[1].push_back(unreliable(0, 1, "u1"));
        add("unreliable_older_in_later_tick_dropped", true, {"u2"}, std::move(d));
    }
    {
        std::vector<std::vector<EnetCommand>> d(1);
        // The same two commands as in the row before, but both are waiting when the peer services,
        // so they are sorted by sequence and neither is lost.
        d[0].push_back(unreliable(0, 2, "u2"));
        d[0].push_back(unreliable(0, 1, "u1"));
        add("unreliable_same_datagram_ordered", false, {"u1", "u2"}, std::move(d));
    }
    {
        std::vector<std::vector<EnetCommand>> d(4);
        // Unsequenced groups keep their arrival order, so 3 may follow 5; only the group seen
        // before is dropped.
        d[0].push_back(unsequenced(5, "g5"));
        d[1].push_back(unsequenced(3, "g3"));
        d[2].push_back(unsequenced(5, "g5 again"));
        d[3].push_back(unsequenced(200, "g200"));
        add("unsequenced_groups", true, {"g5", "g3", "g200"}, std::move(d));
    }
    {
        // Group 200 moved the window to 128: 3 and 5 are too old now.
        std::vector<std::vector<EnetCommand>> d(3);
        d[0].push_back(unsequenced(5, "g5"));
        d[1].push_back(unsequenced(200, "g200"));
        d[2].push_back(unsequenced(130, "g130"));
        d[2].push_back(unsequenced(5, "g5 again"));
        add("unsequenced_window_moves", true, {"g5", "g200", "g130"}, std::move(d));
    }
    {
        std::vector<std::vector<EnetCommand>> d(1);
        auto ru = [](std::uint32_t seq, const char* t) {
            return make_command(EnetCommandType::SendReliableUnsequenced, 0, 0x03, seq, text(t));
        };
        // Sequences serve only to recognise repeats here: 2, 1, 2, 3, 1 arrive, and the first of
        // each is delivered at once, without sorting.
        d[0].push_back(ru(2, "u2"));
        d[0].push_back(ru(1, "u1"));
        d[0].push_back(ru(2, "u2 again"));
        d[0].push_back(ru(3, "u3"));
        d[0].push_back(ru(1, "u1 again"));
        add("reliable_unsequenced_arrival_order", false, {"u2", "u1", "u3"}, std::move(d));
    }
    {
        std::vector<std::vector<EnetCommand>> d(1);
        // Channel 1 arrives first, yet channel 0 is delivered first. Each channel counts its own
        // sequence, so both begin at 1.
        d[0].push_back(reliable(1, "c1", 1));
        d[0].push_back(reliable(1, "c0", 0));
        d[0].push_back(reliable(2, "c1b", 1));
        add("lower_channel_first", false, {"c0", "c1", "c1b"}, std::move(d));
    }
    {
        std::vector<std::vector<EnetCommand>> d(1);
        auto bad_flags = reliable(1, "no flags");
        bad_flags.header.flags = 0x00;  // read as unreliable with sequence 0
        d[0].push_back(std::move(bad_flags));
        auto ignored_bits = reliable(1, "extra bits");
        // Only the low two bits select the delivery: 0xF1 ends in 01, the value for reliable, so
        // this command counts as reliable 1.
        ignored_bits.header.flags = 0xF1;
        d[0].push_back(std::move(ignored_bits));
        add("flag_bits_beyond_delivery_ignored", false, {"extra bits"}, std::move(d));
    }
    return rows;
}

TEST(PeerReceive, DeliveryFollowsTheModeRules) {
    for (auto& row : arrival_cases()) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        h.connect();
        for (auto& datagram : row.datagrams) {
            h.feed(std::move(datagram));
            if (row.service_between)
                h.peer->service();
        }
        // Delivers the rows that were not serviced in between; for the others it shows that
        // nothing more comes out.
        h.peer->service();
        EXPECT_EQ(h.delivered_texts(), row.delivered);
        // Duplicates and stale commands are dropped silently, unlike those beyond a receive
        // window.
        EXPECT_TRUE(h.logs.empty());
    }
}

TEST(PeerReceive, ReliableWindowEdge) {
    const struct {
        std::uint32_t seq;
        bool stored;
    } rows[] = {{128, true}, {129, false}, {1000, false}};
    // With nothing delivered, 128 is the last sequence the window takes and 129 the first it
    // refuses.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.seq);
        PeerHarness h;
        h.connect();
        // Nothing delivered yet: the window holds 1 to 128.
        h.feed({reliable(row.seq, "far")});
        h.peer->flush(true);
        // A command beyond the window is not acknowledged, so the sender
        // keeps it and tries again once the window has moved.
        EXPECT_EQ(h.count_sent(EnetCommandType::Ack), row.stored ? 1U : 0U);
        EXPECT_EQ(h.logs.size(), row.stored ? 0U : 1U);
        if (!row.stored) {
            EXPECT_EQ(h.logs[0].first, LogLevel::Error);
            EXPECT_EQ(h.logs[0].second,
                      "Receive window `incoming_reliable` is too small! Dropping reliable "
                      "packet!");
        }
        // The stored 128 cannot be delivered while 1 to 127 are missing, so its bytes stay held; a
        // refused command leaves none behind.
        EXPECT_EQ(h.peer->held_bytes() > 0, row.stored);
    }
}

TEST(PeerReceive, UnreliableWindowEdgeDropsWithWarning) {
    PeerHarness h;
    h.connect();
    // 256 is the last sequence accepted before anything is delivered. Unlike a reliable command,
    // it does not wait for the missing ones before it.
    h.feed({unreliable(0, 256, "edge"), unreliable(0, 257, "beyond")});
    ASSERT_EQ(h.logs.size(), 1U);
    EXPECT_EQ(h.logs[0].first, LogLevel::Warning);
    EXPECT_EQ(h.logs[0].second,
              "Receive window `incoming_unreliable` is too small! Dropping unreliable packet!");
    h.peer->service();
    EXPECT_EQ(h.delivered_texts(), Texts{"edge"});
}

TEST(PeerReceive, UnreliableBacklogKeepsTheNewest) {
    PeerHarness h;
    // Four commands wait against a limit of two, so the older u1 and u2 are given up at the
    // service.
    h.config.unreliable_backlog_limit = 2;
    h.connect();
    h.feed({unreliable(0, 1, "u1"), unreliable(0, 2, "u2"), unreliable(0, 3, "u3"),
            unreliable(0, 4, "u4")});
    h.peer->service();
    EXPECT_EQ(h.delivered_texts(), (Texts{"u3", "u4"}));
}

TEST(PeerReceive, DeliversAtMostSixteenPerService) {
    PeerHarness h;
    h.connect();
    std::vector<EnetCommand> commands;
    // Twenty commands need two services: 16 are delivered by the first and the remaining 4 by the
    // second, in sequence.
    for (std::uint32_t i = 1; i <= 20; ++i)
        commands.push_back(reliable(i, std::to_string(i)));
    h.feed(std::move(commands));
    h.peer->service();
    EXPECT_EQ(h.delivered.size(), 16U);
    h.peer->service();
    EXPECT_EQ(h.delivered.size(), 20U);
    EXPECT_EQ(h.delivered.back().header.reliable_seq, 20U);
}

TEST(PeerReceive, CommandOnMissingChannelIsAProtocolErrorForItsDatagram) {
    const std::uint8_t channels[] = {2, 3, 7, 254};
    for (const auto channel : channels) {
        SCOPED_TRACE(int{channel});
        PeerHarness h;
        h.connect();  // two application channels: ids 0, 1 and 2 (control)
        // For an unknown channel, the command before the bad one is kept and the one after it is
        // lost with the rest of the datagram; the connection itself survives.
        h.feed({reliable(1, "ok"), reliable(1, "bad", channel), reliable(2, "dropped")});
        h.peer->service();
        EXPECT_EQ(h.peer->state(), EnetConnectionState::Connected);
        if (channel == 2) {
            // The id equal to the channel count reaches the control channel.
            EXPECT_EQ(h.delivered_texts(), (Texts{"ok", "dropped", "bad"}));
            EXPECT_TRUE(h.logs.empty());
        } else {
            EXPECT_EQ(h.delivered_texts(), Texts{"ok"});
            ASSERT_EQ(h.logs.size(), 1U);
            EXPECT_EQ(h.logs[0].first, LogLevel::Error);
            // Finding the text at position 0 means that the line starts with it; the rest is left
            // open.
            EXPECT_EQ(h.logs[0].second.rfind("Protocol error: ", 0), 0U);
        }
    }
}

TEST(PeerSend, RefusesWhatItCannotCarry) {
    PeerHarness h;
    h.create();
    EXPECT_FALSE(h.peer->send(text("x"), {0, DeliveryMode::Reliable}));  // not connected
    h.connect();
    EXPECT_FALSE(h.peer->send(text("x"), {2, DeliveryMode::Reliable}));
    EXPECT_TRUE(h.peer->send(text("x"), {1, DeliveryMode::Reliable}));
    EXPECT_TRUE(h.logs.empty());
}

TEST(PeerSend, ModesMapToCommandTypesAndSequences) {
    PeerHarness h;
    h.connect();
    // The last row casts a value outside the enumeration and expects it to be sent as unreliable.
    const struct {
        DeliveryMode mode;
        EnetCommandType type;
        std::uint8_t flags;
    } rows[] = {
        {DeliveryMode::Reliable, EnetCommandType::SendReliable, 0x01},
        {DeliveryMode::Unreliable, EnetCommandType::SendUnreliable, 0x00},
        {DeliveryMode::Unsequenced, EnetCommandType::SendUnsequenced, 0x02},
        {DeliveryMode::ReliableUnsequenced, EnetCommandType::SendReliableUnsequenced, 0x03},
        {static_cast<DeliveryMode>(9), EnetCommandType::SendUnreliable, 0x00},
    };
    for (const auto& row : rows)
        ASSERT_TRUE(h.peer->send(text("m"), {1, row.mode}));
    h.peer->service();
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1U);
    const auto& c = sent[0].commands;
    ASSERT_EQ(c.size(), 5U);
    // Reliable commands of a channel leave before its unreliable ones.
    const std::size_t order[] = {0, 3, 1, 2, 4};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(c[i].header.is(rows[order[i]].type));
        EXPECT_EQ(c[i].header.flags, rows[order[i]].flags);
        EXPECT_EQ(c[i].header.reserved, 4);
    }
    EXPECT_EQ(c[0].header.reliable_seq, 1U);  // reliable
    EXPECT_EQ(c[1].header.reliable_seq, 1U);  // reliable-unsequenced counter
    // An unreliable command carries the last reliable sequence sent before it, here 1, which lets
    // the receiver hold it until that one has arrived.
    EXPECT_EQ(c[2].header.reliable_seq, 1U);  // unreliable: current reliable position
    EXPECT_EQ(c[2].header.unreliable_seq, 1U);
    EXPECT_EQ(c[3].header.unsequenced_group, 1U);
    EXPECT_EQ(c[4].header.unreliable_seq, 2U);
}

TEST(PeerFlush, AcknowledgementsFillOneDatagram) {
    for (const bool crc : {false, true}) {
        SCOPED_TRACE(crc);
        PeerHarness h;
        h.config.use_crc = crc;
        h.connect();
        h.feed({reliable(1, "a"), reliable(2, "b"), reliable(3, "c")});
        h.peer->flush(true);
        ASSERT_EQ(h.socket.sent.size(), 1U);
        // A 12-byte datagram header and three acknowledgements of 20 bytes make 72; the checksum
        // adds 4.
        EXPECT_EQ(h.socket.sent[0].size(), crc ? 76U : 72U);
        EXPECT_EQ(h.socket.sent[0][2], crc ? 0xCC : 0x00);
        EXPECT_EQ(h.sent()[0].commands.size(), 3U);
    }
}

TEST(PeerFlush, LaterQueuesFillWhatEarlierOnesLeave) {
    PeerHarness h;
    h.connect();
    ASSERT_TRUE(h.peer->send(Bytes(88, 1), {0, DeliveryMode::Reliable}));  // 100-byte command
    // Splits into two fragments of 1152 bytes, each with a 32-byte command header.
    ASSERT_TRUE(h.peer->send(Bytes(1152 * 2, 2), {0, DeliveryMode::Reliable}));
    ASSERT_TRUE(h.peer->send(Bytes(24, 3), {0, DeliveryMode::Unreliable}));  // 40 bytes
    h.peer->service();
    const auto sent = h.sent();
    // The first fragment does not fit behind the 100-byte command, as 12 + 100 + 1184 would be
    // 1296 bytes. The small unreliable command takes the room instead, and the fragments follow in
    // datagrams of their own.
    ASSERT_EQ(sent.size(), 3U);
    ASSERT_EQ(sent[0].commands.size(), 2U);
    EXPECT_TRUE(sent[0].commands[0].header.is(EnetCommandType::SendReliable));
    EXPECT_TRUE(sent[0].commands[1].header.is(EnetCommandType::SendUnreliable));
    EXPECT_EQ(h.socket.sent[0].size(), 12U + 100 + 40);
    EXPECT_TRUE(sent[1].commands[0].header.is(EnetCommandType::SendFragment));
    EXPECT_EQ(h.socket.sent[1].size(), 12U + 32 + 1152);
}

TEST(PeerFlush, RefusedReliableDatagramWaitsForTheNextFlush) {
    PeerHarness h;
    h.connect();
    ASSERT_TRUE(h.peer->send(text("kept"), {0, DeliveryMode::Reliable}));
    h.socket.set_refuse(true);
    EXPECT_FALSE(h.peer->service());
    // Still false on the second try, as the refused command stays queued.
    EXPECT_FALSE(h.peer->service());
    h.socket.set_refuse(false);
    EXPECT_TRUE(h.peer->service());
    // Exactly one datagram with one command: the two failed tries left no extra copies.
    ASSERT_EQ(h.socket.sent.size(), 1U);
    EXPECT_EQ(h.sent()[0].commands.size(), 1U);
    // Unreliable data the socket refuses is simply lost.
    ASSERT_TRUE(h.peer->send(text("lost"), {0, DeliveryMode::Unreliable}));
    h.socket.set_refuse(true);
    // True despite the refusal, because no reliable data is left waiting.
    EXPECT_TRUE(h.peer->service());
    h.socket.set_refuse(false);
    EXPECT_TRUE(h.peer->service());
    EXPECT_EQ(h.count_sent(EnetCommandType::SendUnreliable), 0U);
}

}  // namespace
}  // namespace tarko::enet
