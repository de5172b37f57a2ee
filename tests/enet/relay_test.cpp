#include <gtest/gtest.h>

#include <iostream>

#include "enet/server.hpp"
#include "peer_harness.hpp"
#include "tests/test_seed.hpp"

namespace tarko::enet {
namespace {

using namespace testing;

// A server and a connecting client joined by an in-memory relay, both on one
// hand-driven clock that moves 5 ms per round.
struct RelayedPair {
    // The clock, network and addresses are declared first because the server, the client and their
    // sockets are initialised from them.
    FakeClock clock;
    MemoryNetwork network;
    EnetEndpoint server_address = endpoint("127.0.0.1", 5055);
    EnetEndpoint client_address = endpoint("10.0.0.1", 4000);
    EnetServer server;
    std::shared_ptr<MemorySocket> client_socket =
        std::make_shared<MemorySocket>(network, client_address, server_address);
    EnetPeer client;
    std::shared_ptr<EnetPeer> server_peer;
    std::vector<EnetConnectionState> server_states;
    ParsedDatagram parsed;

    RelayedPair(const EnetPeerConfig& config, std::uint32_t seed)
        : network(seed),
          server(config, std::make_shared<MemorySocket>(network, server_address), clock),
          client(config, clock) {
        server.set_connect_callback([this](std::shared_ptr<EnetPeer> peer) {
            // Holding the pointer keeps the peer alive after the server drops it. The state
            // callback is set at this point, so server_states records what happens after the
            // handshake.
            server_peer = peer;
            peer->set_state_callback([this](EnetConnectionState s) { server_states.push_back(s); });
        });
    }

    void round() {
        network.deliver();
        server.service_self();
        DatagramBuffer buffer{};
        EnetEndpoint from;
        for (;;) {
            const auto got = client_socket->receive_from(buffer, from);
            if (got.kind != ReceiveResult::Kind::Datagram)
                break;
            // The same parsed object is filled again for each datagram, so its contents must be
            // used before the next pass.
            parse_datagram({buffer.data(), got.size}, parsed);
            client.on_datagram(parsed.header, parsed.commands, got.size);
        }
        // A new budget each round, at the largest 32-bit value, so it does not hold the server
        // back.
        std::uint32_t budget = 0xFFFFFFFF;
        server.service(budget);
        client.service();
        clock.advance(5);
    }

    bool connect(int rounds) {
        client.connect(client_socket);
        for (int i = 0;
             i < rounds && !(server_peer && client.state() == EnetConnectionState::Connected);
             ++i) {
            round();
        }
        // Checked once more because the last permitted round may have completed the handshake.
        return server_peer != nullptr && client.state() == EnetConnectionState::Connected;
    }
};

// Reads back the number the sender wrote into the payload, high byte first: 4999 is stored as 00
// 00 13 87. The payload must hold at least four bytes.
std::uint32_t index_of(const EnetCommand& c) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | c.payload.data()[i];
    return v;
}

TEST(LossyRelay, ReliableMessagesArriveOnceAndInOrderPerChannel) {
    const std::uint32_t seed = tarko::test::test_seed("relay", 20261214);
    EnetPeerConfig config = server_config(0);
    // A link this bad needs more patience than the server's defaults.
    config.max_send_attempts = 60;
    config.disconnect_timeout = 600000;
    config.backoff_after = 4;
    // The client sends as fast as the windows allow, far above what the
    // server lets a game client do per second.
    config.command_rate_limit = 10000000;
    RelayedPair pair(config, seed);
    pair.network.set_relay({0.20, 0.05, 0.10, false});
    ASSERT_TRUE(pair.connect(2000));

    constexpr std::uint32_t kPerChannel = 5000;
    std::vector<std::uint32_t> received[2];
    pair.server_peer->set_command_callback(
        [&](EnetCommand c) { received[c.header.channel].push_back(index_of(c)); });
    for (std::uint32_t i = 0; i < kPerChannel; ++i) {
        for (std::uint8_t channel = 0; channel < 2; ++channel) {
            Bytes payload(64, static_cast<std::uint8_t>(channel));
            payload[0] = static_cast<std::uint8_t>(i >> 24);
            payload[1] = static_cast<std::uint8_t>(i >> 16);
            payload[2] = static_cast<std::uint8_t>(i >> 8);
            payload[3] = static_cast<std::uint8_t>(i);
            ASSERT_TRUE(pair.client.send(payload, {channel, DeliveryMode::Reliable}));
        }
    }
    int rounds = 0;
    for (; rounds < 100000 && received[0].size() + received[1].size() < 2 * kPerChannel; ++rounds) {
        pair.round();
    }
    std::cout << "delivered after " << rounds << " rounds\n";
    for (int channel = 0; channel < 2; ++channel) {
        SCOPED_TRACE(channel);
        ASSERT_EQ(received[channel].size(), kPerChannel);
        for (std::uint32_t i = 0; i < kPerChannel; ++i)
            ASSERT_EQ(received[channel][i], i);
    }
    EXPECT_EQ(pair.client.state(), EnetConnectionState::Connected);
}

TEST(LossyRelay, PeerBehindASilentRelayIsDeclaredStale) {
    RelayedPair pair(server_config(0), 7);
    ASSERT_TRUE(pair.connect(100));
    // Silence begins after the handshake, so the server loses a peer that was fully connected.
    pair.network.set_relay({0, 0, 0, true});
    int rounds = 0;
    // The cap of 4000 rounds is 20000 ms of clock time, well above the 9600 ms (1920 rounds)
    // allowed at the end, so a late drop fails that bound.
    for (; rounds < 4000 && pair.server.peer_count() > 0; ++rounds)
        pair.round();
    EXPECT_EQ(pair.server.peer_count(), 0U);
    EXPECT_EQ(pair.server_states,
              (std::vector<EnetConnectionState>{EnetConnectionState::Stale,
                                                EnetConnectionState::Disconnecting,
                                                EnetConnectionState::Disconnected}));
    // A keep-alive ping went unanswered: stale within ping interval plus the
    // deadline and one back-off step.
    EXPECT_LE(rounds * 5, 1000 + 5000 + 3600);
}

}  // namespace
}  // namespace tarko::enet
