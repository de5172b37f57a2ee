#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "enet/client.hpp"
#include "enet/server.hpp"
#include "peer_harness.hpp"

namespace tarko::enet {
namespace {

using namespace testing;

// The socket tests start their configuration at time 0; MemoryServer passes the reading of its
// fake clock instead.
EnetPeerConfig server_settings() {
    return server_config(0);
}

// A server bound to an ephemeral loopback port.
struct LoopbackServer {
    EnetServer server{server_settings()};
    // Stays 0 when binding fails, which is the sign tests check for.
    std::uint16_t port = 0;
    // Filled in the order in which connections complete. The shared ownership lets a test inspect
    // a peer after the server has dropped it.
    std::vector<std::shared_ptr<EnetPeer>> connected;

    // Binding to port 0 lets the system pick a free port, so tests running side by side do not
    // collide; the port chosen is then read back.
    explicit LoopbackServer(bool ipv6 = false) {
        if (!server.bind(0, ipv6))
            return;
        port = server.local_port();
        // The callback captures this object's address, so a LoopbackServer must not be moved or
        // copied while its server can report connections.
        server.set_connect_callback(
            [this](std::shared_ptr<EnetPeer> peer) { connected.push_back(std::move(peer)); });
    }
    EnetEndpoint address(const char* ip = "127.0.0.1") const { return endpoint(ip, port); }
    // Waits for input first, so a test that has just sent something needs no sleep. Without input
    // the read is skipped, and the expectations that follow show the failure.
    void drain() {
        if (wait_readable(server.socket_fd()))
            server.service_self();
    }
    // The server lowers the budget it is given, so each pass gets a fresh variable holding the
    // largest value.
    void service() {
        std::uint32_t budget = 0xFFFFFFFF;
        server.service(budget);
    }
};

// One round of both sides: read whatever arrived (waiting briefly for it),
// then service.
void pump(LoopbackServer& s, EnetClient& client) {
    // Waiting on both sockets at once ends the wait as soon as either side has input. A round
    // without traffic costs at most 100 ms.
    pollfd fds[2] = {{s.server.socket_fd(), POLLIN, 0}, {client.socket().fd(), POLLIN, 0}};
    ::poll(fds, 2, 100);
    if (fds[0].revents & POLLIN)
        s.server.service_self();
    if (fds[1].revents & POLLIN)
        client.receive();
    // Both sides are serviced even when nothing arrived, because queued messages and timed work
    // must still go out.
    s.service();
    client.service();
}

struct RawClient {
    UdpSocket socket;
    explicit RawClient(const EnetEndpoint& server) { socket.connect(server); }
    void send(const Bytes& datagram) { socket.send(datagram); }
    // Acknowledges the VerifyConnect that arrived in `verify` as a genuine
    // client does, with `more` in the same datagram.
    void complete(const Bytes& verify, std::uint32_t challenge,
                  std::vector<EnetCommand> more = {}) {
        const auto header = parse_datagram(verify).header;
        std::vector<EnetCommand> c;
        c.push_back(verify_ack(header));
        for (auto& command : more)
            c.push_back(std::move(command));
        send(build(challenge, std::move(c), 0, 0, header.peer_id));
    }
};

// The reply to a Connect is the VerifyConnect alone, laid out as always; the
// Connect's acknowledgement follows the client's proof that it got it.
TEST(EnetServer, FirstDatagramToANewClientIsByteExact) {
    LoopbackServer s;
    ASSERT_NE(s.port, 0);
    RawClient client(s.address());
    client.send(build(0x12345678, [] {
        std::vector<EnetCommand> c;
        c.push_back(connect_command());
        return c;
    }()));
    s.drain();
    s.service();
    const auto first = receive(client.socket);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 56U);
    const std::uint8_t id_high = (*first)[0];
    const std::uint8_t id_low = (*first)[1];
    Bytes expected{id_high, id_low, 0x00, 0x01};
    expected.insert(expected.end(), first->begin() + 4, first->begin() + 8);  // sent time
    const Bytes rest{0x12, 0x34, 0x56, 0x78, 0x03, 0xFF, 0x01, 0x04,    0x00,
                     0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x01, id_high, id_low};
    expected.insert(expected.end(), rest.begin(), rest.end());
    expected.resize(56, 0);
    EXPECT_EQ(*first, expected);
    EXPECT_FALSE(wait_readable(client.socket.fd(), 50)) << "nothing else before the proof";

    client.complete(*first, 0x12345678);
    s.drain();
    EXPECT_EQ(s.server.peer_count(), 1U);
    s.service();
    const auto second = receive(client.socket);
    ASSERT_TRUE(second);
    const auto parsed = parse_datagram(*second);
    ASSERT_EQ(parsed.commands.size(), 1U);
    EXPECT_TRUE(parsed.commands[0].header.is(EnetCommandType::Ack));
    EXPECT_EQ(parsed.commands[0].header.ack_reliable_seq, 1U);
}

TEST(EnetServer, ConnectPayloadChoosesMtuAndChannels) {
    const struct {
        const char* name;
        Bytes payload;
        std::uint16_t mtu;
        std::uint8_t channels;
    } rows[] = {
        {"asks_1024_and_4",
         [] {
             Bytes p(32, 0);
             p[2] = 0x04;
             p[11] = 4;
             return p;
         }(),
         1024, 4},
        {"short_payload_keeps_defaults", Bytes(8, 0xFF), 1200, 2},
        {"too_large_mtu_clamped",
         [] {
             Bytes p(32, 0);
             p[2] = 0x0F;
             p[11] = 2;
             return p;
         }(),
         1200, 2},
        {"too_small_mtu_clamped",
         [] {
             Bytes p(12, 0);
             p[3] = 20;
             p[11] = 1;
             return p;
         }(),
         kMinMtu, 1},
    };
    LoopbackServer s;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        clients.push_back(std::make_unique<RawClient>(s.address()));
        std::vector<EnetCommand> c;
        c.push_back(make_command(EnetCommandType::Connect, kControlChannel, 1, 1, row.payload));
        clients.back()->send(build(7, std::move(c)));
        s.drain();
        const auto answer = receive(clients.back()->socket);
        ASSERT_TRUE(answer);
        clients.back()->complete(*answer, 7);
        s.drain();
        auto peer = s.server.find_peer(parse_datagram(*answer).header.peer_id);
        ASSERT_TRUE(peer);
        EXPECT_EQ(peer->mtu(), row.mtu);
        EXPECT_EQ(peer->channel_count(), row.channels);
    }
    EXPECT_EQ(s.server.peer_count(), 4U);
}

// A well-formed Ping and a datagram too short to parse take different paths to the same end: no
// peer is created and no answer is sent.
TEST(EnetServer, UnknownAddressWithoutConnectGetsNothing) {
    LoopbackServer s;
    RawClient client(s.address());
    std::vector<EnetCommand> c;
    c.push_back(make_command(EnetCommandType::Ping, kControlChannel, 1, 1));
    client.send(build(7, std::move(c)));
    client.send(Bytes{1, 2, 3});  // not even a datagram
    s.drain();
    s.service();
    EXPECT_EQ(s.server.peer_count(), 0U);
    // A zero time-out only looks and does not wait, as reading and servicing are both done by now.
    EXPECT_FALSE(wait_readable(client.socket.fd(), 0));
}

// Runs the whole exchange twice, because a disconnect received from the client and one requested
// by the application leave the server's tables at different moments.
TEST(EnetServer, ClientConnectsExchangesAndDisconnects) {
    for (const bool client_disconnects : {true, false}) {
        SCOPED_TRACE(client_disconnects);
        LoopbackServer s;
        EnetClient client(server_settings());
        std::vector<std::string> at_client;
        client.peer().set_command_callback([&](EnetCommand c) {
            at_client.emplace_back(c.payload.span().begin(), c.payload.span().end());
        });
        ASSERT_TRUE(client.connect(s.address()));
        std::vector<std::string> at_server;
        // The two sides finish the handshake at different times, so both conditions are needed.
        // The limit of 50 rounds, each waiting at most 100 ms, ends a stuck handshake after about
        // five seconds.
        for (int i = 0; i < 50 && (s.connected.empty() ||
                                   client.peer().state() != EnetConnectionState::Connected);
             ++i) {
            pump(s, client);
        }
        ASSERT_EQ(s.connected.size(), 1U);
        auto server_peer = s.connected[0];
        // The peer does not exist until the handshake, so its callback can only be set here,
        // before the first message is sent.
        server_peer->set_command_callback([&](EnetCommand c) {
            at_server.emplace_back(c.payload.span().begin(), c.payload.span().end());
        });
        EXPECT_EQ(client.peer().state(), EnetConnectionState::Connected);
        EXPECT_EQ(client.peer().peer_id(), server_peer->peer_id());
        ASSERT_TRUE(client.peer().send(text("ping?"), {0, DeliveryMode::Reliable}));
        // The message is only queued until the client's pass sends it. The server then reads it in
        // drain() and passes it to the callback in service().
        client.service();
        s.drain();
        s.service();
        ASSERT_EQ(at_server, std::vector<std::string>{"ping?"});
        ASSERT_TRUE(server_peer->send(text("pong!"), {1, DeliveryMode::Reliable}));
        s.service();
        ASSERT_TRUE(wait_readable(client.socket().fd()));
        client.receive();
        client.service();
        EXPECT_EQ(at_client, std::vector<std::string>{"pong!"});

        if (client_disconnects) {
            // No client.service() follows, so the Disconnect must leave within this call.
            client.peer().disconnect(false);
            s.drain();  // the peer leaves the tables within the same drain
            EXPECT_EQ(s.server.peer_count(), 0U);
            EXPECT_EQ(server_peer->state(), EnetConnectionState::Disconnected);
        } else {
            server_peer->disconnect(false);
            ASSERT_TRUE(wait_readable(client.socket().fd()));
            client.receive();
            EXPECT_EQ(client.peer().state(), EnetConnectionState::Disconnected);
            // A peer disconnected from the server's side stays in the tables until the next pass
            // removes it.
            s.service();
            EXPECT_EQ(s.server.peer_count(), 0U);
        }
    }
}

// A client that was busy elsewhere finds many datagrams waiting at once:
// more unreliable messages than a receive window holds. All of them arrive.
TEST(EnetServer, ClientTakesABacklogLongerThanItsReceiveWindow) {
    LoopbackServer s;
    EnetClient client(server_settings());
    std::size_t at_client = 0;
    client.peer().set_command_callback([&](EnetCommand) { ++at_client; });
    ASSERT_TRUE(client.connect(s.address()));
    for (int i = 0;
         i < 50 && (s.connected.empty() || client.peer().state() != EnetConnectionState::Connected);
         ++i) {
        pump(s, client);
    }
    ASSERT_EQ(s.connected.size(), 1U);
    constexpr std::size_t kMessages = 1000;  // about 50 datagrams of 20
    // Nothing leaves during this loop; the single service pass below must send the whole queue.
    for (std::size_t i = 0; i < kMessages; ++i)
        ASSERT_TRUE(s.connected[0]->send(Bytes(40, 7), {0, DeliveryMode::Unreliable}));
    s.service();
    ASSERT_TRUE(wait_readable(client.socket().fd()));
    ::usleep(50'000);  // let the whole backlog reach the socket
    // Forty leaves a margin below the roughly 50 datagrams expected, yet still shows that one call
    // reads on through the backlog.
    EXPECT_GT(client.receive(), 40U);
    // Checked without a client.service() in between, so receive() itself must pass messages on
    // while it reads.
    EXPECT_EQ(at_client, kMessages);
    EXPECT_EQ(client.peer().state(), EnetConnectionState::Connected);
}

TEST(EnetServer, LargestMessagesTravelBothWays) {
    LoopbackServer s;
    EnetClient client(server_settings());
    Bytes up(512000), down(512000);
    for (std::size_t i = 0; i < up.size(); ++i) {
        up[i] = static_cast<std::uint8_t>(i % 251);
        down[i] = static_cast<std::uint8_t>(i % 241);
    }
    Bytes at_server, at_client;
    client.peer().set_command_callback(
        [&](EnetCommand c) { at_client.assign(c.payload.span().begin(), c.payload.span().end()); });
    ASSERT_TRUE(client.connect(s.address()));
    bool sent = false;
    for (int i = 0; i < 5000 && (at_server.empty() || at_client.empty()); ++i) {
        if (!sent && !s.connected.empty()) {
            s.connected[0]->set_command_callback([&](EnetCommand c) {
                at_server.assign(c.payload.span().begin(), c.payload.span().end());
            });
            ASSERT_TRUE(client.peer().send(up, {0, DeliveryMode::Reliable}));
            ASSERT_TRUE(s.connected[0]->send(down, {1, DeliveryMode::ReliableUnsequenced}));
            sent = true;
        }
        pump(s, client);
    }
    EXPECT_EQ(at_server, up);
    EXPECT_EQ(at_client, down);
    ASSERT_EQ(s.connected.size(), 1U);
    EXPECT_EQ(s.connected[0]->state(), EnetConnectionState::Connected);
}

TEST(EnetServer, DualStackSocketServesIpv4AndIpv6Clients) {
    LoopbackServer s(true);
    if (s.port == 0)
        GTEST_SKIP() << "no IPv6 on this host";
    for (const char* ip : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(ip);
        RawClient client(s.address(ip));
        std::vector<EnetCommand> c;
        c.push_back(connect_command());
        client.send(build(99, std::move(c)));
        s.drain();
        const auto answer = receive(client.socket);
        ASSERT_TRUE(answer);
        EXPECT_EQ(parse_datagram(*answer).header.challenge, 99U);
        client.complete(*answer, 99);
        s.drain();
    }
    EXPECT_EQ(s.server.peer_count(), 2U);
}

// Over the in-memory seam: addresses are chosen freely.
struct MemoryServer {
    // Member order matters: the server is built from the clock and the socket, so they must come
    // first. Destruction runs in reverse, so the server goes before what it uses.
    FakeClock clock;
    MemoryNetwork network;
    // Shared, so that a test can still read what was sent after this struct is gone.
    std::shared_ptr<MemorySocket> socket;
    EnetServer server;
    explicit MemoryServer(const char* self = "::")
        : socket(std::make_shared<MemorySocket>(network, endpoint(self, 5055))),
          server(server_config(clock.steady_ms()), socket, clock) {}

    void from(const EnetEndpoint& sender, std::vector<EnetCommand> commands,
              std::uint32_t challenge = 7, std::uint8_t flags = 0) {
        const auto bytes = build(challenge, std::move(commands), 0, flags);
        server.on_datagram(bytes, sender);
    }
    // The header of the last VerifyConnect the server sent to `to`.
    EnetDatagramHeader verify_to(const EnetEndpoint& to) const {
        for (std::size_t i = socket->sent.size(); i-- > 0;) {
            if (!(socket->sent_to[i] == to))
                continue;
            const auto parsed = parse_datagram(socket->sent[i]);
            for (const auto& c : parsed.commands) {
                if (c.header.is(EnetCommandType::VerifyConnect))
                    return parsed.header;
            }
        }
        ADD_FAILURE() << "no VerifyConnect went to " << endpoint_text(to);
        return {};
    }
    // The client's proof: it acknowledges the VerifyConnect it got, with
    // `more` in the same datagram. The peer, once connected.
    std::shared_ptr<EnetPeer> complete_from(const EnetEndpoint& sender, std::uint32_t challenge = 7,
                                            std::vector<EnetCommand> more = {}) {
        const auto verify = verify_to(sender);
        std::vector<EnetCommand> c;
        c.push_back(verify_ack(verify));
        for (auto& command : more)
            c.push_back(std::move(command));
        server.on_datagram(build(challenge, std::move(c), 0, 0, verify.peer_id), sender);
        return server.find_peer(verify.peer_id);
    }
    void open_from(const EnetEndpoint& sender, std::uint32_t challenge = 7) {
        std::vector<EnetCommand> c;
        c.push_back(connect_command());
        from(sender, std::move(c), challenge);
    }
    // A genuine client's handshake: Connect, then the proof.
    std::shared_ptr<EnetPeer> connect_from(const EnetEndpoint& sender,
                                           std::uint32_t challenge = 7) {
        open_from(sender, challenge);
        return complete_from(sender, challenge);
    }
};

TEST(EnetServer, AddressesMatchAcrossIpv4AndMappedForms) {
    MemoryServer m;
    const auto first = m.connect_from(endpoint("10.0.0.1", 5055));
    ASSERT_TRUE(first);
    m.open_from(endpoint("::ffff:10.0.0.1", 5055), 8);  // same client, new challenge
    const auto other_port = m.connect_from(endpoint("10.0.0.1", 5056));
    const auto ipv6 = m.connect_from(endpoint("2001:db8::1", 5055));
    EXPECT_EQ(m.server.peer_count(), 3U);
    EXPECT_EQ(first->packet_loss_challenge(), 1U);
    EXPECT_EQ(endpoint_text(first->endpoint()), "10.0.0.1:5055");
    ASSERT_TRUE(other_port && ipv6);
    EXPECT_EQ(endpoint_text(ipv6->endpoint()), "[2001:db8::1]:5055");
}

// Ids come from the whole range, never the two a client uses while it has
// none, and never twice at once; a connection's id is free again once it
// is gone.
TEST(EnetServer, PeerIdsAreUniqueAndComeBackWhenFree) {
    MemoryServer m;
    std::vector<std::shared_ptr<EnetPeer>> live;
    std::set<std::uint16_t> ids;
    for (std::uint16_t i = 0; i < 500; ++i) {
        auto peer = m.connect_from(endpoint("10.0.1.1", static_cast<std::uint16_t>(1000 + i)));
        ASSERT_TRUE(peer);
        EXPECT_LT(peer->peer_id(), 0xFFFE);
        EXPECT_TRUE(ids.insert(peer->peer_id()).second) << "id " << peer->peer_id() << " twice";
        live.push_back(std::move(peer));
    }
    EXPECT_GT(*ids.rbegin() - *ids.begin(), 0x8000) << "drawn from the whole range";
    // A client that comes back with the same address and challenge is
    // offered the same id once its old connection is gone.
    const auto again = endpoint("10.0.1.1", 1000);
    const std::uint16_t old_id = live[0]->peer_id();
    std::vector<EnetCommand> bye;
    bye.push_back(make_command(EnetCommandType::Disconnect, kControlChannel, 1, 3));
    m.from(again, std::move(bye));
    EXPECT_EQ(m.server.peer_count(), 499U);
    m.open_from(again);
    EXPECT_EQ(m.verify_to(again).peer_id, old_id);
}

// The id in a datagram's header only speeds up finding its sender: a
// datagram naming another client's id, or coming from a stranger, never
// reaches that client.
TEST(EnetServer, HeaderPeerIdNeverOverridesTheSendersAddress) {
    MemoryServer m;
    const auto a = endpoint("10.0.0.1", 5055);
    const auto b = endpoint("10.0.0.2", 5055);
    const auto peer_a = m.connect_from(a);
    const auto peer_b = m.connect_from(b);
    ASSERT_TRUE(peer_a && peer_b);
    const auto ping_naming = [](std::uint16_t id) {
        std::vector<EnetCommand> c;
        c.push_back(make_command(EnetCommandType::Ping, kControlChannel, 1, 2));
        return build(7, std::move(c), 0, 0, id);
    };
    const auto in_a = peer_a->bytes_in();
    const auto in_b = peer_b->bytes_in();
    m.server.on_datagram(ping_naming(peer_b->peer_id()), a);
    m.server.on_datagram(ping_naming(peer_a->peer_id()), a);
    m.server.on_datagram(ping_naming(peer_a->peer_id()), endpoint("10.0.0.3", 5055));
    EXPECT_EQ(peer_a->bytes_in(), in_a + 2 * ping_naming(1).size());
    EXPECT_EQ(peer_b->bytes_in(), in_b);
    EXPECT_EQ(m.server.peer_count(), 2U);
}

TEST(EnetServer, CrcFailuresAreCountedForKnownPeers) {
    MemoryServer m;
    const auto client = endpoint("10.0.0.1", 5055);
    const auto peer = m.connect_from(client);
    ASSERT_TRUE(peer);
    std::vector<EnetCommand> c;
    c.push_back(make_command(EnetCommandType::Ping, kControlChannel, 1, 2));
    auto bytes = build(7, std::move(c), 0, kFlagsCrc);
    bytes.back() ^= 1;
    m.server.on_datagram(bytes, client);
    m.server.on_datagram(bytes, endpoint("10.0.0.2", 5055));  // unknown: just dropped
    EXPECT_EQ(peer->packet_loss_crc(), 1U);
    EXPECT_EQ(m.server.peer_count(), 1U);
}

TEST(EnetServer, BudgetLimitsServicedPeersAndTheRestStillAcknowledge) {
    const struct {
        std::uint32_t budget;
        std::size_t serviced_first;  // peers serviced by the first call
    } rows[] = {
        {0xFFFFFFFF, 3},
        {1, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.budget);
        MemoryServer m;
        m.clock.set_us_per_read(1);
        std::vector<std::uint16_t> serviced;
        std::vector<std::uint16_t> ids;
        for (int i = 1; i <= 3; ++i) {
            const auto client = endpoint("10.0.0.1", static_cast<std::uint16_t>(4000 + i));
            auto peer = m.connect_from(client);
            ASSERT_TRUE(peer);
            ASSERT_EQ(peer->state(), EnetConnectionState::Connected);
            const auto id = peer->peer_id();
            ids.push_back(id);
            peer->set_command_callback([&serviced, id](EnetCommand) { serviced.push_back(id); });
        }
        // Serviced in descending id order.
        std::sort(ids.rbegin(), ids.rend());
        std::uint32_t pending_seq = 1;
        auto pending_everywhere = [&] {
            for (int i = 1; i <= 3; ++i) {
                std::vector<EnetCommand> c;
                c.push_back(reliable(pending_seq, "m"));
                m.from(endpoint("10.0.0.1", static_cast<std::uint16_t>(4000 + i)), std::move(c));
            }
            ++pending_seq;
        };
        pending_everywhere();
        auto budget = row.budget;
        m.server.service(budget);
        EXPECT_EQ(serviced,
                  std::vector<std::uint16_t>(ids.begin(), ids.begin() + row.serviced_first));
        // Every peer got its acknowledgements out, serviced or not.
        m.network.deliver();
        for (int i = 1; i <= 3; ++i) {
            auto& inbox =
                m.network.inbox(endpoint("10.0.0.1", static_cast<std::uint16_t>(4000 + i)));
            bool acked = false;
            for (const auto& d : inbox) {
                for (const auto& c : parse_datagram(d.bytes).commands) {
                    acked |= c.header.is(EnetCommandType::Ack) && c.header.channel == 0;
                }
            }
            EXPECT_TRUE(acked) << i;
        }
        serviced.clear();
        budget = row.budget;
        m.server.service(budget);
        EXPECT_EQ(serviced.front(), ids[row.serviced_first % 3]);
        EXPECT_LT(budget, row.budget);
    }
}

// Peers are serviced in descending id order, so a message delivered to the
// peer with the lower id that makes the application send to the other one
// arrives after that one's flush. It must still leave within the same
// service call, not a loop wait later.
TEST(EnetServer, SendsToPeersServicedEarlierLeaveInTheSamePass) {
    MemoryServer m;
    std::shared_ptr<EnetPeer> peers[2];
    EnetEndpoint clients[2] = {endpoint("10.0.0.1", 4001), endpoint("10.0.0.1", 4002)};
    for (int i = 0; i < 2; ++i) {
        peers[i] = m.connect_from(clients[i]);
        ASSERT_TRUE(peers[i]);
    }
    if (peers[0]->peer_id() > peers[1]->peer_id()) {
        std::swap(peers[0], peers[1]);
        std::swap(clients[0], clients[1]);
    }
    std::uint32_t budget = 0xFFFFFFFF;
    m.server.service(budget);
    m.network.deliver();
    const auto second = clients[1];
    m.network.inbox(second).clear();

    peers[0]->set_command_callback([&](EnetCommand) {
        peers[1]->send(text("relayed"), {0, DeliveryMode::Reliable});
    });
    std::vector<EnetCommand> message;
    message.push_back(reliable(1, "raise"));
    m.from(clients[0], std::move(message));
    budget = 0xFFFFFFFF;
    m.server.service(budget);
    m.network.deliver();

    std::vector<std::string> at_second;
    for (const auto& d : m.network.inbox(second)) {
        for (const auto& c : parse_datagram(d.bytes).commands) {
            if (c.header.is(EnetCommandType::SendReliable))
                at_second.emplace_back(c.payload.span().begin(), c.payload.span().end());
        }
    }
    EXPECT_EQ(at_second, std::vector<std::string>{"relayed"});
}

TEST(EnetServer, PeersOutlivingTheirServerFallSilent) {
    std::shared_ptr<EnetPeer> kept;
    std::shared_ptr<MemorySocket> socket;
    {
        MemoryServer m;
        socket = m.socket;
        m.server.set_connect_callback([&](std::shared_ptr<EnetPeer> p) { kept = std::move(p); });
        m.connect_from(endpoint("10.0.0.1", 5055));
        ASSERT_TRUE(kept);
    }
    const auto sent_before = socket->sent.size();
    EXPECT_TRUE(kept->send(text("late"), {0, DeliveryMode::Reliable}));
    EXPECT_TRUE(kept->service());
    kept->disconnect(false);
    EXPECT_EQ(socket->sent.size(), sent_before);
}

TEST(EnetServer, CommandOnMissingChannelDoesNotEndTheServer) {
    MemoryServer m;
    const auto client = endpoint("10.0.0.1", 5055);
    m.connect_from(client);
    std::vector<EnetCommand> c;
    // The peer has no channel 200. The bad command must neither make the pass report failure nor
    // cost the peer its connection.
    c.push_back(reliable(1, "bad", 200));
    m.from(client, std::move(c));
    std::uint32_t budget = 0xFFFFFFFF;
    EXPECT_TRUE(m.server.service(budget));
    EXPECT_EQ(m.server.peer_count(), 1U);
}

// A client connected to a MemoryServer, what the server sent it so far
// taken away.
std::shared_ptr<EnetPeer> connected_peer(MemoryServer& m, const EnetEndpoint& client) {
    auto peer = m.connect_from(client);
    std::uint32_t budget = 0xFFFFFFFF;
    m.server.service(budget);
    m.network.deliver();
    m.network.inbox(client).clear();
    return peer;
}

// The inbox is not cleared here, so repeated calls give a running total, not the number since the
// last call.
std::size_t count_at(MemoryServer& m, const EnetEndpoint& client, EnetCommandType type) {
    m.network.deliver();
    std::size_t count = 0;
    for (const auto& d : m.network.inbox(client)) {
        for (const auto& c : parse_datagram(d.bytes).commands)
            count += c.header.is(type) ? 1 : 0;
    }
    return count;
}

// A client that pings on its own schedule gets the server's ping in the
// datagram that acknowledges its own.
TEST(EnetServer, AClientsOwnPingCarriesTheServersBack) {
    MemoryServer m;
    const auto client = endpoint("10.0.0.1", 4001);
    const auto peer = connected_peer(m, client);
    ASSERT_EQ(peer->state(), EnetConnectionState::Connected);

    m.clock.advance(1001);
    std::vector<EnetCommand> ping;
    ping.push_back(make_command(EnetCommandType::Ping, kControlChannel, 1, 2));
    m.from(client, std::move(ping));
    std::uint32_t budget = 0xFFFFFFFF;
    m.server.service(budget);
    m.network.deliver();
    ASSERT_EQ(m.network.inbox(client).size(), 1U);
    const auto answer = parse_datagram(m.network.inbox(client).front().bytes);
    ASSERT_EQ(answer.commands.size(), 2U);
    EXPECT_TRUE(answer.commands[0].header.is(EnetCommandType::Ack));
    EXPECT_TRUE(answer.commands[1].header.is(EnetCommandType::Ping));
}

// An idle connection is not visited between its pings, yet it is pinged on
// time and, when its client went away, given up after the disconnect time-out.
TEST(EnetServer, IdlePeersWaitForTheirPingAndSilentOnesAreGivenUp) {
    MemoryServer m;
    const auto client = endpoint("10.0.0.1", 4001);
    const auto peer = connected_peer(m, client);
    ASSERT_EQ(peer->state(), EnetConnectionState::Connected);
    EXPECT_EQ(m.server.next_service_in_ms(), 1051U)
        << "the ping falls due 1001 ms on; the peer is woken for it 50 ms later";

    m.clock.advance(1050);
    EXPECT_EQ(m.server.next_service_in_ms(), 1U);
    m.clock.advance(1);
    EXPECT_EQ(m.server.next_service_in_ms(), 0U);
    std::uint32_t budget = 0xFFFFFFFF;
    m.server.service(budget);
    EXPECT_EQ(count_at(m, client, EnetCommandType::Ping), 1U);

    // The client never answers: the loop wakes for each retransmission check
    // only, and the peer leaves the tables once the time-out is over.
    std::uint32_t waited = 0;
    int passes = 0;
    while (m.server.peer_count() != 0 && waited < 20000) {
        const auto next = m.server.next_service_in_ms();
        ASSERT_TRUE(next);
        m.clock.advance(std::max<std::uint32_t>(*next, 1));
        waited += std::max<std::uint32_t>(*next, 1);
        budget = 0xFFFFFFFF;
        m.server.service(budget);
        ++passes;
    }
    EXPECT_EQ(m.server.peer_count(), 0U);
    EXPECT_EQ(peer->state(), EnetConnectionState::Disconnected);
    EXPECT_GE(waited, 4000U) << "not before the disconnect time-out";
    EXPECT_LE(passes, static_cast<int>(waited / 25) + 10)
        << "woken at retransmission checks, not every millisecond";
    EXPECT_GT(count_at(m, client, EnetCommandType::Ping), 1U) << "the ping was sent again";
}

TEST(EnetServer, WorkLeftOverOrQueuedOutsideAPassIsDueAtOnce) {
    MemoryServer m;
    const auto client = endpoint("10.0.0.1", 4001);
    const auto peer = connected_peer(m, client);
    std::vector<std::string> delivered;
    peer->set_command_callback([&](EnetCommand c) {
        delivered.emplace_back(c.payload.span().begin(), c.payload.span().end());
    });
    // 20 messages in one datagram: one pass delivers 16 of them.
    std::vector<EnetCommand> many;
    // Each message has a group number of its own, so none is taken for a repeat of another.
    for (std::uint32_t group = 1; group <= 20; ++group)
        many.push_back(unsequenced(group, std::to_string(group)));
    m.from(client, std::move(many));
    EXPECT_EQ(m.server.next_service_in_ms(), 0U);
    std::uint32_t budget = 0xFFFFFFFF;
    m.server.service(budget);
    EXPECT_EQ(delivered.size(), 16U);
    EXPECT_EQ(m.server.next_service_in_ms(), 0U) << "the peer stopped at its delivery bound";
    budget = 0xFFFFFFFF;
    m.server.service(budget);
    EXPECT_EQ(delivered.size(), 20U);
    // An empty result becomes 0 and fails as well: the peer is idle now but still has a ping to
    // wait for.
    EXPECT_GT(m.server.next_service_in_ms().value_or(0), 0U);

    // A message the application queues between passes (a timer, another
    // process) makes the next pass due at once and leaves with it.
    m.clock.advance(10);
    ASSERT_TRUE(peer->send(text("late"), {0, DeliveryMode::Unreliable}));
    EXPECT_EQ(m.server.next_service_in_ms(), 0U);
    budget = 0xFFFFFFFF;
    m.server.service(budget);
    EXPECT_EQ(count_at(m, client, EnetCommandType::SendUnreliable), 1U);

    // A peer the application disconnects leaves the tables with the next pass.
    peer->disconnect(false);
    EXPECT_EQ(m.server.next_service_in_ms(), 0U);
    budget = 0xFFFFFFFF;
    m.server.service(budget);
    EXPECT_EQ(m.server.peer_count(), 0U);
}

// Datagrams read in batches are handled in arrival order, across batch
// boundaries, with an oversized one dropped on the way.
TEST(EnetServer, BatchedReadsKeepArrivalOrder) {
    LoopbackServer s;
    ASSERT_NE(s.port, 0);
    RawClient client(s.address());
    constexpr std::uint32_t kChallenge = 0x01020304;
    client.send(build(kChallenge, [] {
        std::vector<EnetCommand> c;
        c.push_back(connect_command());
        return c;
    }()));
    s.drain();
    const auto verify = receive(client.socket);
    ASSERT_TRUE(verify);
    const std::uint16_t id = parse_datagram(*verify).header.peer_id;
    std::vector<std::uint32_t> order;
    client.complete(*verify, kChallenge);
    constexpr std::uint32_t kCount = 100;
    for (std::uint32_t group = 1; group <= kCount; ++group) {
        client.send(build(kChallenge, [&] {
            std::vector<EnetCommand> c;
            c.push_back(unsequenced(group, std::to_string(group)));
            return c;
        }()));
        if (group == 40)
            client.send(Bytes(1500, 0xAB));
    }
    s.drain();
    auto peer = s.server.find_peer(id);
    ASSERT_TRUE(peer);
    ASSERT_EQ(peer->state(), EnetConnectionState::Connected);
    peer->set_command_callback([&](EnetCommand c) {
        order.push_back(static_cast<std::uint32_t>(
            std::stoul(std::string(c.payload.span().begin(), c.payload.span().end()))));
    });
    peer->deliver_waiting();
    std::vector<std::uint32_t> expected(kCount);
    for (std::uint32_t i = 0; i < kCount; ++i)
        expected[i] = i + 1;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(s.server.traffic().datagrams_in, kCount + 3);
}

}  // namespace
}  // namespace tarko::enet

namespace tarko::enet {
namespace {

using namespace testing;

// A flood that keeps the socket readable does not keep the loop in one
// drain: it stops after about a thousand datagrams, and the next call goes
// on.
TEST(EnetServer, OneDrainReadsAThousandDatagramsAtMost) {
    LoopbackServer s;
    ASSERT_NE(s.port, 0);
    RawClient client(s.address());
    for (int i = 0; i < 1100; ++i)
        client.send(Bytes{1, 2, 3});  // not even a datagram: read and dropped
    ::usleep(50'000);
    s.server.service_self();
    EXPECT_EQ(s.server.traffic().datagrams_in, 1024U);
    s.server.service_self();
    EXPECT_EQ(s.server.traffic().datagrams_in, 1100U);
}

}  // namespace
}  // namespace tarko::enet
