#include <gtest/gtest.h>

#include "peer_harness.hpp"

namespace tarko::enet {
namespace {

using namespace testing;
using State = EnetConnectionState;

// The peer starts where the server's handshake ends: connected, the
// client's Connect acknowledged in its first flush, the control channel's
// next command numbered after the VerifyConnect.
TEST(PeerHandshake, AcceptedPeerIsConnectedAndAcknowledgesTheConnect) {
    PeerHarness h;
    h.create();
    AcceptedConnection accepted;
    accepted.peer_id = 0x0203;
    accepted.challenge = h.challenge;
    accepted.rtt_sample = 40;
    accepted.connect = connect_command().header;
    accepted.connect_sent_time = 1234;
    h.peer->accept(h.socket_ptr, h.client, accepted);
    EXPECT_EQ(h.states, std::vector<State>{State::Connected});
    EXPECT_EQ(h.peer->peer_id(), 0x0203);
    EXPECT_EQ(h.peer->rtt(), 180) << "the VerifyConnect's round trip is the first sample";
    h.peer->flush(true);
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].header.peer_id, 0x0203);
    EXPECT_EQ(sent[0].header.challenge, h.challenge);
    ASSERT_EQ(sent[0].commands.size(), 1U);
    const auto& ack = sent[0].commands[0].header;
    EXPECT_TRUE(ack.is(EnetCommandType::Ack));
    EXPECT_EQ(ack.channel, kControlChannel);
    EXPECT_EQ(ack.ack_reliable_seq, 1U);
    EXPECT_EQ(ack.ack_sent_time, 1234U);
    // The first keep-alive is the control channel's second command.
    h.socket.sent.clear();
    h.clock.advance(1001);
    h.peer->flush(false);
    EXPECT_EQ(h.find_sent(EnetCommandType::Ping).first.reliable_seq, 2U);
}

// The round-trip estimate, fed by acknowledgements (from rtt 200 and
// variation 5).
TEST(PeerRoundTrip, EstimateFollowsSamples) {
    const struct {
        const char* name;
        std::uint32_t wait_ms;
        std::int32_t sent_time_shift;  // added to the echoed sent time
        std::int32_t sample, rtt, rtt_var;
    } rows[] = {
        {"sample_40", 40, 0, 40, 180, 39},
        {"sample_200", 200, 0, 200, 200, 4},
        {"sample_2000_clamped", 2000, 0, 800, 275, 135},
        {"negative_sample_clamped", 0, 5, 800, 275, 135},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        h.connect();
        ASSERT_TRUE(h.peer->send(text("x"), {0, DeliveryMode::Reliable}));
        h.peer->service();
        const auto sent = h.find_sent(EnetCommandType::SendReliable);
        h.clock.advance(row.wait_ms);
        h.feed({ack_command(sent.first, sent.second + row.sent_time_shift)});
        EXPECT_EQ(h.peer->last_rtt_sample(), row.sample);
        EXPECT_EQ(h.peer->rtt(), row.rtt);
        EXPECT_EQ(h.peer->rtt_var(), row.rtt_var);
        EXPECT_EQ(h.peer->last_ack_time(), h.peer->now_ms());
    }
}

TEST(PeerRoundTrip, UnmatchedAckOnlyTouchesLastAckTime) {
    PeerHarness h;
    h.connect();
    ASSERT_TRUE(h.peer->send(text("x"), {0, DeliveryMode::Reliable}));
    h.peer->service();
    auto sent = h.find_sent(EnetCommandType::SendReliable);
    h.clock.advance(30);
    auto wrong = sent.first;
    wrong.reliable_seq = 9;
    h.feed({ack_command(wrong, sent.second)});
    EXPECT_EQ(h.peer->last_ack_time(), 30U);
    EXPECT_EQ(h.peer->rtt(), 200);
    EXPECT_EQ(h.peer->commands_in_flight(), 1U);
    // The right sequence number as an AckUnsequenced does not match either.
    h.feed({ack_command(sent.first, sent.second, true)});
    EXPECT_EQ(h.peer->commands_in_flight(), 1U);
}

// A reliable message that is never acknowledged, serviced every
// millisecond. The scan runs every 25 ms while commands are in flight, and
// at once in the flush after a retransmission emptied the sent list.
TEST(PeerRetransmission, ScheduleAndStaleTimeout) {
    const struct {
        const char* name;
        std::uint8_t max_send_attempts;
        std::uint32_t disconnect_timeout;
        std::uint8_t backoff_after;
        std::vector<std::uint32_t> sends;
        std::uint32_t stale_at;
    } rows[] = {
        {"server_settings", 7, 5000, 0, {0, 226, 677, 1578, 3354}, 6880},
        {"two_attempts", 2, 5000, 0, {0, 226, 677}, 1578},
        {"short_deadline", 7, 1000, 0, {0, 226, 677}, 1578},
        {"late_backoff", 7, 5000, 2, {0, 226, 452, 678, 1129, 2030, 3806}, 7332},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        h.config.max_send_attempts = row.max_send_attempts;
        h.config.disconnect_timeout = row.disconnect_timeout;
        h.config.backoff_after = row.backoff_after;
        h.connect();
        ASSERT_TRUE(h.peer->send(text("x"), {0, DeliveryMode::Reliable}));
        h.peer->service();
        std::vector<std::uint32_t> sends{0};
        std::size_t seen = h.socket.sent.size();
        std::uint32_t stale_at = 0;
        for (std::uint32_t t = 1; t < 20000 && stale_at == 0; ++t) {
            h.clock.advance(1);
            h.peer->service();
            for (; seen < h.socket.sent.size(); ++seen) {
                for (const auto& c : parse_datagram(h.socket.sent[seen]).commands) {
                    if (c.header.is(EnetCommandType::SendReliable))
                        sends.push_back(t);
                }
            }
            if (h.peer->state() == State::Disconnected)
                stale_at = t;
        }
        EXPECT_EQ(sends, row.sends);
        EXPECT_EQ(stale_at, row.stale_at);
        EXPECT_EQ(h.states, (std::vector<State>{State::Connected, State::Stale,
                                                State::Disconnecting, State::Disconnected}));
    }
}

TEST(PeerChallenge, ForeignChallengeIsCountedAndIgnored) {
    PeerHarness h;
    h.connect();
    h.clock.advance(500);
    // Number 1 is the next one due on the channel, so with the right challenge this command would
    // be acknowledged and delivered.
    h.feed({reliable(1, "x")}, 0x0BADF00D);
    EXPECT_EQ(h.peer->packet_loss_challenge(), 1U);
    h.peer->flush(true);
    EXPECT_TRUE(h.socket.sent.empty());  // nothing acknowledged
    h.peer->service();
    EXPECT_TRUE(h.delivered.empty());
    EXPECT_LT(h.peer->bytes_in(), 200U);
    EXPECT_GT(h.peer->bytes_in(), 0U);
}

TEST(PeerDisconnect, ClientDisconnectIsAcknowledgedThenPeerIsDisconnected) {
    PeerHarness h;
    h.connect();
    h.feed({make_command(EnetCommandType::Disconnect, kControlChannel, 0x01, 2)});
    EXPECT_EQ(h.peer->state(), State::Disconnected);
    // The acknowledgement has to leave while the Disconnect is being handled, since a later
    // service() would send nothing.
    ASSERT_EQ(h.socket.sent.size(), 1U);
    const auto d = parse_datagram(h.socket.sent[0]);
    ASSERT_EQ(d.commands.size(), 1U);
    EXPECT_TRUE(d.commands[0].header.is(EnetCommandType::Ack));
    EXPECT_EQ(d.commands[0].header.ack_reliable_seq, 2U);
    // Nothing more leaves a disconnected peer.
    h.peer->service();
    EXPECT_EQ(h.socket.sent.size(), 1U);
}

TEST(PeerDisconnect, LocalDisconnectSendsQueuedDataAndDisconnect) {
    // A normal disconnect flushes: the queued message and the Disconnect share one datagram, with
    // the data first. A silent one goes through the same two states, but neither command goes out.
    const struct {
        bool silent;
        std::size_t datagrams;
    } rows[] = {{false, 1}, {true, 0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.silent);
        PeerHarness h;
        h.connect();
        // Drops the handshake states, so the list compared below holds those of the disconnect.
        h.states.clear();
        ASSERT_TRUE(h.peer->send(text("bye"), {0, DeliveryMode::Reliable}));
        h.peer->disconnect(row.silent);
        EXPECT_EQ(h.states, (std::vector<State>{State::Disconnecting, State::Disconnected}));
        ASSERT_EQ(h.socket.sent.size(), row.datagrams);
        if (!row.silent) {
            const auto d = parse_datagram(h.socket.sent[0]);
            ASSERT_EQ(d.commands.size(), 2U);
            EXPECT_TRUE(d.commands[0].header.is(EnetCommandType::SendReliable));
            EXPECT_TRUE(d.commands[1].header.is(EnetCommandType::Disconnect));
        }
        h.peer->disconnect(false);  // no second round
        EXPECT_EQ(h.states.size(), 2U);
        EXPECT_FALSE(h.peer->send(text("late"), {0, DeliveryMode::Reliable}));
    }
}

TEST(PeerKeepAlive, PingsOnlyWhenIdlePastTheInterval) {
    PeerHarness h;
    h.connect();
    // The clock has not moved since the handshake acknowledgement, so the idle interval runs from
    // this time.
    const auto connected_at = h.peer->now_ms();
    // Not yet 1000 ms past the last acknowledgement.
    h.clock.advance(1000);
    h.peer->service();
    EXPECT_EQ(h.count_sent(EnetCommandType::Ping), 0U);
    // The interval must be exceeded, not just reached: 1000 ms gave no ping, 1001 ms gives one.
    h.clock.advance(1);
    h.peer->service();
    EXPECT_EQ(h.count_sent(EnetCommandType::Ping), 1U);
    // In flight and unacknowledged: no second ping.
    h.clock.advance(100);
    h.peer->service();
    EXPECT_EQ(h.count_sent(EnetCommandType::Ping), 1U);
    const auto ping = h.find_sent(EnetCommandType::Ping);
    h.feed({ack_command(ping.first, ping.second)});
    EXPECT_EQ(h.peer->last_ack_time(), connected_at + 1101);
    // The interval now runs from the acknowledgement at 1101 ms, so the second ping goes out at
    // 2102 ms.
    h.clock.advance(1001);
    h.peer->service();
    EXPECT_EQ(h.count_sent(EnetCommandType::Ping), 2U);
}

TEST(PeerConfig, MtuIsClampedToWhatADatagramCanCarry) {
    const struct {
        std::uint16_t asked, used;
    } rows[] = {{0, kMinMtu}, {20, kMinMtu}, {176, 176}, {1024, 1024}, {1200, 1200}, {4000, 1200}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.asked);
        PeerHarness h;
        h.connect();
        // Set after connect(), which writes 1200 into config, and before the separate peer below
        // is constructed from it.
        h.config.mtu = row.asked;
        EnetPeer peer(h.config, h.clock);
        EXPECT_EQ(peer.mtu(), row.used);
    }
}

}  // namespace
}  // namespace tarko::enet
