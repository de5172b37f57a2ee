/*
 * Checks how a peer cuts large messages into fragments and joins arriving ones, and at which point
 * it cuts off a client that floods it. The send tests queue a payload, run service() and read the
 * commands back from the socket; the receive tests feed hand-built fragments and look at the
 * delivered commands and held_bytes(). The limit tests count datagrams or commands on a clock the
 * test moves by hand, so results do not depend on real time. The tests start from connect(), which
 * leaves an empty socket and channels whose sequence numbers begin at 1.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "peer_harness.hpp"

namespace tarko::enet {
namespace {

using namespace testing;

// With i * 7 alone the bytes would repeat after 256; adding i / 251 breaks that repeat, so a piece
// joined at a wrong offset shows up in a comparison. At offsets 0, 1152 and 2304, where the
// fragments of a 3000-byte message begin, the bytes are 0, 132 and 9.
Bytes pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return b;
}

// Flattens the datagrams into one list in send order, so a test need not care how commands were
// packed. The moves take from the fresh parse that sent() returns, not from the socket, so a
// second call gives the same commands.
std::vector<EnetCommand> sent_commands(const PeerHarness& h) {
    std::vector<EnetCommand> out;
    for (auto& d : h.sent()) {
        for (auto& c : const_cast<ParsedDatagram&>(d).commands)
            out.push_back(std::move(c));
    }
    return out;
}

TEST(FragmentSend, SplitsAtTheFragmentSize) {
    // 1152 bytes still go out whole, 1153 become 1152 + 1, and 3000 become 1152 + 1152 + 696. A
    // split Unreliable message travels as SendFragment with flags 0x01, just like a reliable one,
    // while both unsequenced modes share SendUnsequencedFragment and 0x03.
    const struct {
        std::size_t size;
        DeliveryMode mode;
        EnetCommandType type;
        std::uint8_t flags;
        std::size_t commands;
    } rows[] = {
        {1152, DeliveryMode::Reliable, EnetCommandType::SendReliable, 0x01, 1},
        {1153, DeliveryMode::Reliable, EnetCommandType::SendFragment, 0x01, 2},
        {3000, DeliveryMode::Reliable, EnetCommandType::SendFragment, 0x01, 3},
        {2000, DeliveryMode::Unreliable, EnetCommandType::SendFragment, 0x01, 2},
        {2000, DeliveryMode::Unsequenced, EnetCommandType::SendUnsequencedFragment, 0x03, 2},
        {2000, DeliveryMode::ReliableUnsequenced, EnetCommandType::SendUnsequencedFragment, 0x03,
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        PeerHarness h;
        h.connect();
        ASSERT_TRUE(h.peer->send(pattern(row.size), {1, row.mode}));
        h.peer->service();
        const auto commands = sent_commands(h);
        ASSERT_EQ(commands.size(), row.commands);
        std::uint32_t offset = 0;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const auto& c = commands[i].header;
            EXPECT_TRUE(c.is(row.type));
            EXPECT_EQ(c.flags, row.flags);
            // Each fragment uses up its own sequence number on channel 1.
            EXPECT_EQ(c.reliable_seq, i + 1);
            // A whole message is no fragment, so the fragment fields below are not compared for
            // it.
            if (row.commands == 1)
                break;
            EXPECT_EQ(c.fragment_start_seq, 1U);
            EXPECT_EQ(c.fragment_count, row.commands);
            EXPECT_EQ(c.fragment_number, i);
            EXPECT_EQ(c.total_length, row.size);
            EXPECT_EQ(c.fragment_offset, offset);
            // The last piece is the remainder: 2000 bytes give 1152 at offset 0 and then 2000 -
            // 1152 = 848.
            const auto expected = std::min<std::size_t>(1152, row.size - offset);
            EXPECT_EQ(commands[i].payload.size(), expected);
            offset += static_cast<std::uint32_t>(expected);
        }
    }
}

TEST(FragmentSend, SizeLimit) {
    PeerHarness h;
    h.connect();
    EXPECT_TRUE(h.peer->send(Bytes(512000, 1), {0, DeliveryMode::Reliable}));
    EXPECT_TRUE(h.logs.empty());
    // One byte over the limit makes send() return false and log an error; the largest allowed size
    // above logs nothing.
    EXPECT_FALSE(h.peer->send(Bytes(512001, 1), {0, DeliveryMode::Reliable}));
    ASSERT_EQ(h.logs.size(), 1U);
    EXPECT_EQ(h.logs[0].first, LogLevel::Error);
    EXPECT_EQ(h.logs[0].second, "Payload size exceeds limit");
}

// Three fragments of a 3000-byte message, in every arrival order, for both
// fragment kinds: the message is delivered once, when the last one arrives.
TEST(FragmentReceive, CompletesInEveryArrivalOrder) {
    const auto message = pattern(3000);
    const std::uint32_t offsets[] = {0, 1152, 2304};
    const std::uint32_t sizes[] = {1152, 1152, 696};
    for (const auto type :
         {EnetCommandType::SendFragment, EnetCommandType::SendUnsequencedFragment}) {
        // next_permutation stops after the highest order, so it must start from the sorted one to
        // go through all 6. Each order gets a new harness.
        std::vector<std::uint32_t> order{0, 1, 2};
        do {
            SCOPED_TRACE(::testing::Message()
                         << int{to_wire(type)} << " order " << order[0] << order[1] << order[2]);
            PeerHarness h;
            h.connect();
            for (std::size_t k = 0; k < 3; ++k) {
                const auto i = order[k];
                Bytes piece(message.begin() + offsets[i], message.begin() + offsets[i] + sizes[i]);
                h.feed({fragment(type, 1, i, 3, 3000, offsets[i], piece)});
                h.peer->service();
                // Delivery is tied to the third arrival, whichever piece that is. The assert also
                // guards the access to delivered[0] below.
                ASSERT_EQ(h.delivered.size(), k == 2 ? 1U : 0U);
            }
            const auto& got = h.delivered[0];
            EXPECT_TRUE(std::equal(got.payload.span().begin(), got.payload.span().end(),
                                   message.begin(), message.end()));
            // The joined message carries the sequence number of its last fragment, 1 + 2 = 3, even
            // when that piece arrived first.
            EXPECT_EQ(got.header.reliable_seq, 3U);
            // The memory held for joining must be given back once the message is out.
            EXPECT_EQ(h.peer->held_bytes(), 0U);
        } while (std::next_permutation(order.begin(), order.end()));
    }
}

TEST(FragmentReceive, UnsequencedMessageCompletesAfterLaterCommands) {
    PeerHarness h;
    h.connect();
    const auto ru = make_command(EnetCommandType::SendReliableUnsequenced, 0, 0x03, 3, text("c"));
    const auto type = EnetCommandType::SendUnsequencedFragment;
    // The two fragments take sequence numbers 1 and 2, and the command fed between them has 3.
    // Unsequenced delivery does not wait for the gap at 2, so "c" comes out first and "abcd"
    // follows once its second half is in.
    h.feed({fragment(type, 1, 0, 2, 4, 0, text("ab"))});
    EnetCommand copy = ru;
    h.feed({std::move(copy)});
    h.feed({fragment(type, 1, 1, 2, 4, 2, text("cd"))});
    h.peer->service();
    EXPECT_EQ(h.delivered_texts(), (std::vector<std::string>{"c", "abcd"}));
}

TEST(FragmentReceive, ReliableMessageWaitsForItsTurn) {
    PeerHarness h;
    h.connect();
    // Fragments 2..3 of a message that starts at 2; message 1 is missing.
    h.feed({fragment(EnetCommandType::SendFragment, 2, 0, 2, 4, 0, text("ab")),
            fragment(EnetCommandType::SendFragment, 2, 1, 2, 4, 2, text("cd")),
            reliable(4, "after")});
    // The joined message and command 4 are both complete but must wait for message 1. When that
    // comes, one service() releases all three in sequence order. The fragmented message uses up 2
    // and 3, which is why "after" is numbered 4.
    h.peer->service();
    EXPECT_TRUE(h.delivered.empty());
    h.feed({reliable(1, "first")});
    h.peer->service();
    EXPECT_EQ(h.delivered_texts(), (std::vector<std::string>{"first", "abcd", "after"}));
}

TEST(FragmentReceive, InconsistentFragmentsAreIgnored) {
    // Each row breaks a rule: the number must be below the count (3 of 3 is not), a fragment must
    // start before the end of the message, offset plus payload must stay within the total (2995 +
    // 10 = 3005 against 3000), and there cannot be more fragments than bytes (5000 against 3000).
    const struct {
        const char* name;
        std::uint32_t number, count, total, offset;
        std::size_t payload;
    } rows[] = {
        {"number_equals_count", 3, 3, 3000, 0, 10},
        {"offset_at_total", 0, 1, 3000, 3000, 0},
        {"offset_plus_payload_beyond_total", 0, 1, 3000, 2995, 10},
        {"more_fragments_than_bytes", 0, 5000, 3000, 0, 10},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        h.connect();
        auto f = fragment(EnetCommandType::SendFragment, 1, row.number, row.count, row.total,
                          row.offset, Bytes(row.payload, 1));
        // fragment() would number the first row 1 + 3 = 4. Setting 1 makes every row the next
        // command due on the channel, so it cannot stay undelivered just because an earlier number
        // is awaited.
        f.header.reliable_seq = 1;
        h.feed({std::move(f)});
        h.peer->service();
        EXPECT_TRUE(h.delivered.empty());
        // Nothing may stay reserved for a rejected fragment. The connection survives, unlike with
        // the oversized total in the next test.
        EXPECT_EQ(h.peer->held_bytes(), 0U);
        EXPECT_EQ(h.peer->state(), EnetConnectionState::Connected);
    }
}

TEST(FragmentReceive, AnnouncedTotalAboveTheSizeLimitDisconnects) {
    PeerHarness h;
    h.connect();
    // The announced total of 600000 is over the 512000 limit, though just 1000 bytes have arrived.
    // The peer reacts while it handles the datagram, without waiting for a service().
    h.feed({fragment(EnetCommandType::SendFragment, 1, 0, 600, 600000, 0, Bytes(1000, 1))});
    EXPECT_EQ(h.peer->state(), EnetConnectionState::Disconnected);
    ASSERT_EQ(h.logs.size(), 1U);
    EXPECT_EQ(h.logs[0].second, "Incoming fragmented payload exceeds size limit, disconnecting!");
}

TEST(FragmentReceive, ManyUnfinishedMessagesHitTheBufferLimit) {
    PeerHarness h;
    h.connect();
    // A new start number opens a new message each time. Four of them announce 2000000 bytes and
    // are tolerated; the fifth makes 2500000 and disconnects, although the payloads add up to 50
    // bytes. The limit follows what was announced, not what has arrived.
    for (std::uint32_t start = 1; start <= 5 && h.logs.empty(); ++start) {
        h.feed({fragment(EnetCommandType::SendFragment, start, 0, 500, 500000, 0, Bytes(10, 1))});
        EXPECT_EQ(h.peer->state() == EnetConnectionState::Connected, start < 5);
    }
    ASSERT_EQ(h.logs.size(), 1U);
    EXPECT_EQ(h.logs[0].second, "Peer exceeded maximum buffer memory footprint, disconnecting!");
}

// A command that is only counted: type 9 carries nothing the peer handles.
EnetCommand filler(std::size_t payload) {
    return make_command(static_cast<EnetCommandType>(9), 0, 0, 0, Bytes(payload, 0));
}

TEST(PeerLimits, BytesReceivedBetweenServices) {
    const struct {
        std::size_t datagrams;
        bool disconnected;
    } rows[] = {{426, false}, {427, true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.datagrams);
        PeerHarness h;
        h.connect();
        // Starts the measured stretch. No service() runs inside the loop, so the datagrams add up:
        // 426 * 1200 = 511200 bytes pass, 427 * 1200 = 512400 do not.
        h.peer->service();
        for (std::size_t i = 0; i < row.datagrams; ++i) {
            // Headers take 24 bytes of the datagram; the assert keeps the byte sums of this test
            // exact.
            ASSERT_EQ(h.feed({filler(1200 - 24)}), 1200U);
            h.clock.advance(3);  // keeps the command rate low
        }
        EXPECT_EQ(h.peer->state() == EnetConnectionState::Disconnected, row.disconnected);
        EXPECT_EQ(h.logs.size(), row.disconnected ? 1U : 0U);
        if (row.disconnected) {
            EXPECT_EQ(h.logs[0].second,
                      "Peer exceeded maximum buffer memory footprint, disconnecting!");
        }
    }
}

TEST(PeerLimits, CommandsPerSecond) {
    // The pause decides the last two rows: 1500 commands, 1000 ms and 1500 more fall into two
    // seconds, while 1000 commands, 999 ms and 501 more make 1501 within one.
    const struct {
        const char* name;
        std::size_t first, second;
        std::uint32_t pause_ms;
        bool disconnected;
    } rows[] = {
        {"at_limit", 1500, 0, 0, false},
        {"one_over", 1501, 0, 0, true},
        {"limit_in_two_seconds", 1500, 1500, 1000, false},
        {"over_within_the_second", 1000, 501, 999, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        h.connect();
        // Moves to the next multiple of 1000 ms, by a full second if the clock already stands on
        // one, so the handshake commands belong to an earlier second and do not count here.
        h.clock.advance(1000 - h.peer->now_ms() % 1000);  // start of a fresh second
        auto feed_commands = [&](std::size_t n) {
            while (n > 0) {
                // Stays below the 255 commands a datagram can hold: 1501 commands go as 15 batches
                // of 99 and one of 16.
                const std::size_t batch = std::min<std::size_t>(n, 99);
                std::vector<EnetCommand> commands;
                for (std::size_t i = 0; i < batch; ++i)
                    commands.push_back(filler(0));
                h.feed(std::move(commands));
                // Servicing after each batch keeps received bytes from piling up, so the command
                // rate is the limit under test.
                h.peer->service();
                n -= batch;
            }
        };
        feed_commands(row.first);
        h.clock.advance(row.pause_ms);
        feed_commands(row.second);
        EXPECT_EQ(h.peer->state() == EnetConnectionState::Disconnected, row.disconnected);
        if (row.disconnected) {
            ASSERT_EQ(h.logs.size(), 1U);
            EXPECT_EQ(h.logs[0].first, LogLevel::Warning);
            EXPECT_EQ(h.logs[0].second, "Peer exceeded message rate limit, disconnecting!");
        }
    }
}

// Acknowledgements answer what the server sent, so a client in a busy
// reliable room must not be cut for them; acknowledgements that match
// nothing, and the client's own commands, still count.
TEST(PeerLimits, AcknowledgementsOfWhatWasSentAreNotCounted) {
    // If matching acknowledgements counted, the first row would reach 3000 + 100 commands, far
    // over the 1500 allowed. In the last row, 1000 own commands and 501 strays make 1501 in one
    // shared count.
    const struct {
        const char* name;
        std::size_t server_sends;  // reliable messages, each acknowledged
        std::size_t own_commands;
        std::size_t stray_acks;  // acknowledgements of nothing in flight
        bool disconnected;
    } rows[] = {
        {"busy_reliable_room", 3000, 100, 0, false},
        {"busy_room_and_own_commands_at_limit", 3000, 1500, 0, false},
        {"own_commands_over_limit", 3000, 1501, 0, true},
        {"stray_acks_count", 0, 0, 1501, true},
        {"stray_acks_and_own_commands_share_the_limit", 0, 1000, 501, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        h.connect();
        h.clock.advance(1000 - h.peer->now_ms() % 1000);  // start of a fresh second
        const Bytes message(20, 0x5A);
        std::size_t sent = 0;
        std::size_t own = 0;
        std::size_t stray = 0;
        // Within the send window: send a batch, acknowledge all of it in
        // datagrams that also carry some of the client's own commands.
        while (sent < row.server_sends || own < row.own_commands || stray < row.stray_acks) {
            for (int i = 0; i < 100 && sent < row.server_sends; ++i, ++sent)
                ASSERT_TRUE(h.peer->send(message, {0, DeliveryMode::Reliable}));
            h.peer->service();
            std::vector<EnetCommand> commands;
            for (const auto& d : h.sent()) {
                for (const auto& c : d.commands) {
                    if (c.header.is(EnetCommandType::SendReliable))
                        commands.push_back(ack_command(c.header, d.header.sent_time));
                }
            }
            // Without this the next round would acknowledge the same messages again, and those
            // repeats would match nothing in flight and count as strays.
            h.socket.sent.clear();
            for (int i = 0; i < 50 && own < row.own_commands; ++i, ++own)
                commands.push_back(filler(0));
            for (int i = 0; i < 50 && stray < row.stray_acks; ++i, ++stray) {
                EnetCommandHeader nothing;
                // Far above the sequence numbers in use, as the rows send at most 3000 messages.
                nothing.reliable_seq = 60000;
                commands.push_back(ack_command(nothing, 0));
            }
            // A datagram holds at most 255 commands.
            for (std::size_t first = 0; first < commands.size(); first += 50) {
                const auto last = std::min(commands.size(), first + 50);
                // The braces build a vector from the iterator pair, moving up to 50 commands into
                // it. The ranges do not overlap, so no moved-from command is fed.
                h.feed({std::make_move_iterator(commands.begin() + first),
                        std::make_move_iterator(commands.begin() + last)});
            }
            // A disconnected peer refuses send(), so a further round could fail the assert on it.
            if (h.peer->state() == EnetConnectionState::Disconnected)
                break;
        }
        ASSERT_LT(h.peer->now_ms() % 1000, 999U);  // all of it within one second
        EXPECT_EQ(h.peer->state() == EnetConnectionState::Disconnected, row.disconnected);
        if (!row.disconnected) {
            // Shows that the acknowledgements really matched what was sent, which is the reason
            // they were left out of the count.
            EXPECT_EQ(h.peer->commands_in_flight(), 0U);
        } else {
            ASSERT_FALSE(h.logs.empty());
            EXPECT_EQ(h.logs.back().second, "Peer exceeded message rate limit, disconnecting!");
        }
    }
}

}  // namespace
}  // namespace tarko::enet
