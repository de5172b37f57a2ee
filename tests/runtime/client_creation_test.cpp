// A client that completes the transport handshake on a configured port gets a
// handler from the client factory, made for that port's configuration.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "enet/client.hpp"
#include "manager_harness.hpp"
#include "runtime/server_manager.hpp"

namespace server::testing {
namespace {

struct Created {
    ServerType type{};
    std::uint16_t port = 0;
    bool allow_unsolicited = false;
    tarko::enet::EnetConnectionState state{};
};

TEST(ClientCreation, HandshakeOnAPortCreatesAHandlerForItsConfiguration) {
    ManualLoopClock clock;
    clock.read_sockets = true;
    std::optional<Created> created;
    ServerManagerOptions options{
        &clock, [&](ServerContext&, const ServerConfig& config,
                    std::shared_ptr<tarko::enet::EnetPeer> peer) {
            created = Created{config.type, config.port, config.allow_unsolicited, peer->state()};
            return std::make_unique<FakeHandler>();
        }};
    const auto master_port = free_udp_port();
    auto game = server_config(ServerType::GameServer, free_udp_port());
    game.allow_unsolicited = true;
    ServerManager manager(
        quiet_config({game, server_config(ServerType::MasterServer, master_port)}),
        std::move(options));

    tarko::enet::EnetClient client{tarko::enet::EnetPeerConfig{}};
    ASSERT_TRUE(client.connect(*tarko::enet::EnetEndpoint::from_ip("127.0.0.1", game.port)));
    // Each tick waits at most 125 ms for the next datagram; 80 ticks bound the
    // handshake at 10 s when something is broken.
    for (int tick = 0; tick < 80 && manager.handlers().empty(); ++tick) {
        manager.tick();
        client.receive();
        client.service();
    }

    ASSERT_EQ(manager.handlers().size(), 1u);
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(created->type, ServerType::GameServer);
    EXPECT_EQ(created->port, game.port);
    EXPECT_TRUE(created->allow_unsolicited);
    EXPECT_EQ(created->state, tarko::enet::EnetConnectionState::Connected);
    EXPECT_EQ(client.peer().state(), tarko::enet::EnetConnectionState::Connected);
}

}  // namespace
}  // namespace server::testing
