// The accepting side of the handshake: a connection completes only when its
// address shows that it received the server's reply; before that nothing but
// the VerifyConnect goes there, at most three bytes per byte received; the
// half-open connections are bounded and make room oldest first; free ids are
// handed out in O(1). Plus the pieces: the keyed hash's known answers, the
// free-id structure, the half-open table.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "enet/half_open.hpp"
#include "enet/handshake.hpp"
#include "enet/keyed_hash.hpp"
#include "enet/peer_ids.hpp"
#include "enet/server.hpp"
#include "peer_harness.hpp"

namespace tarko::enet {
namespace {

using namespace testing;

// ---- the pieces -------------------------------------------------------------

// The reference vectors of SipHash-2-4: key 00 01 .. 0f, messages 00 01 ..
// of increasing length.
TEST(KeyedHash, MatchesTheReferenceVectors) {
    KeyedHash::Key key{};
    auto* bytes = reinterpret_cast<std::uint8_t*>(key.data());
    for (std::uint8_t i = 0; i < 16; ++i)
        bytes[i] = i;
    const KeyedHash hash(key);
    const struct {
        std::size_t length;
        std::uint64_t expected;
    } rows[] = {
        {0, 0x726fdb47dd0e0e31ULL},
        {1, 0x74f839c593dc67fdULL},
        {8, 0x93f5f5799a932462ULL},
        {15, 0xa129ca6149be45e5ULL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        Bytes message(row.length);
        for (std::size_t i = 0; i < row.length; ++i)
            message[i] = static_cast<std::uint8_t>(i);
        EXPECT_EQ(hash(message), row.expected);
    }
    EXPECT_NE(KeyedHash::random()(Bytes{1, 2, 3}), KeyedHash::random()(Bytes{1, 2, 3}))
        << "each server draws its own key";
}

TEST(FreePeerIds, TakesAndGivesBackWithoutEverHandingOutTheUnassignedMarkers) {
    FreePeerIds ids;
    EXPECT_EQ(ids.free_count(), FreePeerIds::kAssignable);
    EXPECT_FALSE(ids.take(0xFFFF));
    EXPECT_FALSE(ids.take(0xFFFE));
    EXPECT_TRUE(ids.take(7));
    EXPECT_FALSE(ids.take(7)) << "taken already";
    EXPECT_FALSE(ids.is_free(7));
    ids.release(7);
    ids.release(7);  // twice: once counted
    ids.release(0xFFFF);
    EXPECT_EQ(ids.free_count(), FreePeerIds::kAssignable);

    // Drawing every id by position gives each once; then nothing is left.
    std::set<std::uint16_t> drawn;
    for (std::uint64_t position = 0; ids.free_count() != 0; position += 7919) {
        const auto id = ids.take_at(position);
        ASSERT_TRUE(id);
        ASSERT_TRUE(drawn.insert(*id).second) << *id;
    }
    EXPECT_EQ(drawn.size(), FreePeerIds::kAssignable);
    EXPECT_EQ(*drawn.rbegin(), 0xFFFD);
    EXPECT_FALSE(ids.take_at(1));
    ids.release(1234);
    EXPECT_EQ(ids.take_at(99), 1234);
}

HalfOpen entry_of(const char* ip, std::uint16_t port, std::uint32_t created_ms = 0) {
    HalfOpen entry;
    entry.address = *AddressKey::of(endpoint(ip, port));
    entry.created_ms = created_ms;
    return entry;
}

TEST(HalfOpenTable, TheOldestInTheNarrowestFullScopeMakesRoom) {
    const KeyedHash hash = KeyedHash::random();
    HalfOpenTable table(hash, HalfOpenLimits{5, 2, 3, 1000});
    std::vector<std::pair<std::string, EvictionScope>> evicted;
    const auto add = [&](const char* ip, std::uint16_t port) {
        const HalfOpen entry = entry_of(ip, port);
        table.make_room(entry.address, [&](const HalfOpen& e, EvictionScope scope) {
            evicted.emplace_back(endpoint_text(e.address.endpoint()), scope);
        });
        table.add(entry);
    };
    add("10.0.0.1", 1);
    add("10.0.0.1", 2);
    add("::ffff:10.0.0.1", 3);  // the same host: its first makes room
    add("10.0.0.2", 1);
    add("10.0.0.3", 1);  // the /24 holds three: its oldest goes
    add("10.0.1.1", 1);
    add("2001:db8::1", 1);
    add("2001:db8::2", 1);  // the port holds five
    EXPECT_EQ(table.size(), 5U);
    const std::vector<std::pair<std::string, EvictionScope>> expected = {
        {"10.0.0.1:1", EvictionScope::Host},
        {"10.0.0.1:2", EvictionScope::Prefix},
        {"10.0.0.1:3", EvictionScope::Port},
    };
    EXPECT_EQ(evicted, expected);
    EXPECT_TRUE(table.find(*AddressKey::of(endpoint("10.0.0.2", 1))));
    EXPECT_FALSE(table.find(*AddressKey::of(endpoint("10.0.0.1", 3))));
}

TEST(HalfOpenTable, EntriesExpireOldestFirst) {
    const KeyedHash hash = KeyedHash::random();
    HalfOpenTable table(hash, HalfOpenLimits{100, 0, 0, 1000});
    table.add(entry_of("10.0.0.1", 1, 0));
    table.add(entry_of("10.0.0.2", 1, 400));
    std::uint32_t due = 0;
    ASSERT_TRUE(table.next_expiry(due));
    EXPECT_EQ(due, 1000U);
    std::size_t expired = 0;
    table.expire(999, [&](const HalfOpen&) { ++expired; });
    EXPECT_EQ(expired, 0U);
    table.expire(1000, [&](const HalfOpen&) { ++expired; });
    EXPECT_EQ(expired, 1U);
    ASSERT_TRUE(table.next_expiry(due));
    EXPECT_EQ(due, 1400U);
}

// ---- the server's side ------------------------------------------------------

// A server over the in-memory seam, a client's view of what it was sent.
struct HandshakeServer {
    FakeClock clock;
    MemoryNetwork network;
    std::shared_ptr<MemorySocket> socket =
        std::make_shared<MemorySocket>(network, endpoint("::", 5055));
    EnetServer server{server_config(clock.steady_ms()), socket, clock};

    std::size_t send(const EnetEndpoint& from, std::vector<EnetCommand> commands,
                     std::uint32_t challenge = 7, std::uint16_t peer_id = 0xFFFF) {
        const auto bytes = build(challenge, std::move(commands), 0, 0, peer_id);
        server.on_datagram(bytes, from);
        return bytes.size();
    }
    std::size_t connect(const EnetEndpoint& from, std::uint32_t challenge = 7,
                        std::size_t payload = 32) {
        std::vector<EnetCommand> c;
        c.push_back(
            make_command(EnetCommandType::Connect, kControlChannel, 1, 1, Bytes(payload, 0)));
        return send(from, std::move(c), challenge);
    }
    // What went to `to`, parsed.
    std::vector<ParsedDatagram> sent_to(const EnetEndpoint& to) const {
        std::vector<ParsedDatagram> out;
        for (std::size_t i = 0; i < socket->sent.size(); ++i) {
            if (socket->sent_to[i] == to)
                out.push_back(parse_datagram(socket->sent[i]));
        }
        return out;
    }
    std::size_t bytes_to(const EnetEndpoint& to) const {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < socket->sent.size(); ++i)
            bytes += socket->sent_to[i] == to ? socket->sent[i].size() : 0;
        return bytes;
    }
    EnetDatagramHeader last_verify(const EnetEndpoint& to) const {
        const auto sent = sent_to(to);
        EXPECT_FALSE(sent.empty());
        return sent.empty() ? EnetDatagramHeader{} : sent.back().header;
    }
    std::size_t complete(const EnetEndpoint& from, const EnetDatagramHeader& verify,
                         std::uint32_t challenge = 7, std::vector<EnetCommand> more = {}) {
        std::vector<EnetCommand> c;
        c.push_back(verify_ack(verify));
        for (auto& command : more)
            c.push_back(std::move(command));
        return send(from, std::move(c), challenge, verify.peer_id);
    }
};

TEST(Handshake, TheVerifyConnectCarriesAnUnguessableIdAndAStampedSentTime) {
    HandshakeServer h;
    const auto client = endpoint("10.0.0.1", 4000);
    h.clock.advance(1234);
    h.connect(client);
    const auto sent = h.sent_to(client);
    ASSERT_EQ(sent.size(), 1U);
    const auto& d = sent[0];
    ASSERT_EQ(d.commands.size(), 1U);
    EXPECT_TRUE(d.commands[0].header.is(EnetCommandType::VerifyConnect));
    EXPECT_EQ(d.commands[0].payload.data()[0], d.header.peer_id >> 8);
    EXPECT_EQ(d.commands[0].payload.data()[1], d.header.peer_id & 0xFF);
    EXPECT_EQ(d.header.challenge, 7U);
    const std::uint32_t now = 1234;  // the peer clock started with the server
    EXPECT_LE(d.header.sent_time, now);
    EXPECT_GE(d.header.sent_time + 15, now) << "moved back 15 ms at most";
    EXPECT_EQ(h.server.peer_count(), 0U) << "no peer before the proof";
    EXPECT_EQ(h.server.half_open_count(), 1U);
}

// Only an echo of what a VerifyConnect carried completes (the id, and a sent
// time with its low bits, not from the future and not older than a
// VerifyConnect can be); the first wrong one ends the attempt.
TEST(Handshake, OnlyAnEchoCompletesAndAWrongGuessEndsTheAttempt) {
    const struct {
        const char* name;
        std::int32_t id_shift;
        std::int32_t stamp_shift;
        std::uint32_t challenge;
        bool completes;
        std::uint64_t bad_proofs;
    } rows[] = {
        {"exact", 0, 0, 7, true, 0},
        {"other_id", 1, 0, 7, false, 1},
        {"other_stamp", 0, 1, 7, false, 1},
        {"earlier_stamp_with_the_bits", 0, -16, 7, true, 0},
        {"stamp_from_the_future", 0, 16, 7, false, 1},
        {"stamp_older_than_a_verify_connect_lives", 0, -16 * 1000, 7, false, 1},
        {"other_challenge_is_not_this_attempt", 0, 0, 8, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HandshakeServer h;
        h.clock.advance(20000);  // room for stamps from long ago
        const auto client = endpoint("10.0.0.1", 4000);
        h.connect(client);
        auto verify = h.last_verify(client);
        const auto genuine = verify;
        verify.peer_id = static_cast<std::uint16_t>(verify.peer_id + row.id_shift);
        verify.sent_time = static_cast<std::uint32_t>(verify.sent_time + row.stamp_shift);
        h.complete(client, verify, row.challenge);
        EXPECT_EQ(h.server.peer_count(), row.completes ? 1U : 0U);
        EXPECT_EQ(h.server.counters().refused_bad_proof, row.bad_proofs);
        if (row.bad_proofs != 0) {
            h.complete(client, genuine);
            EXPECT_EQ(h.server.peer_count(), 0U) << "a new Connect is needed after a wrong guess";
        }
    }
}

// Whatever a sender does without proving receipt, its address gets the
// VerifyConnect and nothing else, and at most three bytes per byte.
TEST(Handshake, BeforeTheProofTheAddressGetsAtMostThreeBytesPerByte) {
    const struct {
        const char* name;
        std::size_t connects;
        std::size_t connect_payload;
        std::size_t other_datagrams;
        std::uint32_t spacing_ms;
    } rows[] = {
        {"one_bare_connect", 1, 0, 0, 0},     {"one_connect", 1, 32, 0, 0},
        {"connects_in_a_burst", 10, 0, 0, 0}, {"connects_spaced_out", 10, 0, 0, 100},
        {"data_without_proof", 1, 0, 30, 60},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        HandshakeServer h;
        const auto client = endpoint("10.0.0.1", 4000);
        std::size_t received = 0;
        for (std::size_t i = 0; i < row.connects; ++i) {
            received += h.connect(client, 7, row.connect_payload);
            h.clock.advance(row.spacing_ms);
            std::uint32_t budget = 0xFFFFFFFF;
            h.server.service(budget);
        }
        for (std::size_t i = 0; i < row.other_datagrams; ++i) {
            std::vector<EnetCommand> c;
            c.push_back(reliable(static_cast<std::uint32_t>(i + 1), "x"));
            c.push_back(make_command(EnetCommandType::Ping, kControlChannel, 1, 2));
            received += h.send(client, std::move(c), 7, h.last_verify(client).peer_id);
            h.clock.advance(row.spacing_ms);
        }
        h.clock.advance(10000);
        std::uint32_t budget = 0xFFFFFFFF;
        h.server.service(budget);
        EXPECT_LE(h.bytes_to(client), kAmplificationLimit * received);
        EXPECT_GE(h.sent_to(client).size(), 1U);
        EXPECT_LE(h.sent_to(client).size(), kMaxVerifySendings);
        for (const auto& d : h.sent_to(client)) {
            ASSERT_EQ(d.commands.size(), 1U);
            EXPECT_TRUE(d.commands[0].header.is(EnetCommandType::VerifyConnect));
        }
        EXPECT_EQ(h.server.peer_count(), 0U);
    }
}

// A client that missed the VerifyConnect says so by whatever it sends next;
// the answer is the VerifyConnect again, and any of them completes.
TEST(Handshake, TheClientsOwnDatagramsBringTheReplyAgain) {
    HandshakeServer h;
    const auto client = endpoint("10.0.0.1", 4000);
    h.connect(client);
    const auto first = h.last_verify(client);
    h.clock.advance(10);
    h.connect(client);
    EXPECT_EQ(h.sent_to(client).size(), 1U) << "too soon after the first";
    h.clock.advance(220);
    h.connect(client);
    ASSERT_EQ(h.sent_to(client).size(), 2U);
    const auto second = h.last_verify(client);
    EXPECT_EQ(second.peer_id, first.peer_id);
    EXPECT_EQ(second.sent_time & 0xF, first.sent_time & 0xF);
    h.clock.advance(40);
    h.complete(client, first);
    ASSERT_EQ(h.server.peer_count(), 1U);
    EXPECT_EQ(h.server.find_peer(first.peer_id)->rtt(), 200 + (270 - 200) / 8)
        << "the round trip of the VerifyConnect that was acknowledged";
}

// The Connect is acknowledged once the connection is complete, and what the
// completing datagram carries besides is the connection's first traffic;
// data sent before the proof is neither acknowledged nor delivered, and its
// retransmission is taken once connected.
TEST(Handshake, TrafficBeforeTheProofWaitsForTheConnection) {
    HandshakeServer h;
    const auto client = endpoint("10.0.0.1", 4000);
    std::vector<std::string> delivered;
    h.server.set_connect_callback([&](std::shared_ptr<EnetPeer> peer) {
        peer->set_command_callback([&](EnetCommand c) {
            delivered.emplace_back(c.payload.span().begin(), c.payload.span().end());
        });
    });
    h.connect(client);
    const auto verify = h.last_verify(client);
    std::vector<EnetCommand> early;
    early.push_back(reliable(1, "early"));
    h.send(client, std::move(early), 7, verify.peer_id);
    std::vector<EnetCommand> with_proof;
    with_proof.push_back(reliable(1, "early"));
    with_proof.push_back(reliable(2, "init"));
    h.complete(client, verify, 7, std::move(with_proof));
    std::uint32_t budget = 0xFFFFFFFF;
    h.server.service(budget);
    EXPECT_EQ(delivered, (std::vector<std::string>{"early", "init"}));
    std::vector<std::uint32_t> acked_control;
    for (const auto& d : h.sent_to(client)) {
        for (const auto& c : d.commands) {
            if (c.header.is(EnetCommandType::Ack) && c.header.channel == kControlChannel)
                acked_control.push_back(c.header.ack_reliable_seq);
        }
    }
    EXPECT_EQ(acked_control, std::vector<std::uint32_t>{1}) << "the Connect, once";
}

// A client whose half-open connection was pushed out and made again by its
// repeated Connect completes with the VerifyConnect it got first.
TEST(Handshake, AnEvictedAttemptMadeAgainTakesTheFirstReply) {
    HandshakeServer h;
    h.server.set_half_open_limits(HalfOpenLimits{1, 0, 0, 3000});
    const auto client = endpoint("10.0.0.1", 4000);
    h.connect(client);
    const auto first = h.last_verify(client);
    h.clock.advance(100);
    h.connect(endpoint("10.0.0.2", 4000));  // pushes it out
    h.clock.advance(100);
    h.connect(client);  // pushes that one out, answered anew
    EXPECT_EQ(h.last_verify(client).peer_id, first.peer_id);
    h.complete(client, first);
    EXPECT_EQ(h.server.peer_count(), 1U);
    EXPECT_EQ(h.server.counters().evicted_by_port, 2U);
}

// Floods of Connects from forged sources displace each other; an honest
// client among them still completes, and the ids come back.
TEST(Handshake, HalfOpenFloodsMakeRoomForHonestClients) {
    HandshakeServer h;
    h.server.set_half_open_limits(HalfOpenLimits{64, 4, 16, 3000});
    const auto honest = endpoint("192.0.2.1", 4000);
    h.connect(honest, 99);
    const auto verify = h.last_verify(honest);
    // Fewer than the port holds arrive before its proof...
    for (std::uint32_t i = 0; i < 40; ++i)
        h.connect(endpoint(("10.0." + std::to_string(i / 10) + ".1").c_str(),
                           static_cast<std::uint16_t>(1000 + i)));
    h.complete(honest, verify, 99);
    EXPECT_EQ(h.server.peer_count(), 1U);
    const auto& counters = h.server.counters();
    EXPECT_EQ(counters.evicted_by_host, 24U) << "4 per host: each of the four sent 10";
    EXPECT_EQ(h.server.half_open_count(), 16U);
    // ... while many more push each other out within their bounds.
    for (std::uint32_t i = 0; i < 2000; ++i)
        h.connect(endpoint(("10." + std::to_string(i % 250) + ".0.1").c_str(),
                           static_cast<std::uint16_t>(1000 + i)));
    EXPECT_EQ(h.server.half_open_count(), 64U);
    EXPECT_EQ(counters.evicted_by_host + counters.evicted_by_prefix + counters.evicted_by_port,
              24U + 16U + 2000U - 64U);
    // Expired, they give their ids back.
    h.clock.advance(3000);
    std::uint32_t budget = 0xFFFFFFFF;
    h.server.service(budget);
    EXPECT_EQ(h.server.half_open_count(), 0U);
    EXPECT_EQ(counters.half_open_expired, 64U);
    EXPECT_EQ(h.server.peer_count(), 1U);
}

}  // namespace
}  // namespace tarko::enet
