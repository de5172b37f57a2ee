#pragma once
// A small world for the admin API: a manager without servers, an application
// with lobbies, games and actors, connected clients with transport peers, and
// load statistics and port figures chosen by the test.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "enet/peer.hpp"
#include "server/admin/admin_source.hpp"
#include "server/client_handler.hpp"
#include "tests/enet/test_support.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {

class FakeAdminSource final : public AdminSource {
public:
    explicit FakeAdminSource(ServerContext& context) : context_(context) {}

    ServerContext& context() override { return context_; }
    LoadWindow load_window(LoadSeries series, std::uint32_t duration_ms) override {
        asked_duration_ms = duration_ms;
        return series == LoadSeries::BusyTime ? busy : idle;
    }
    std::vector<PortStatus> ports() override { return port_list; }
    LoopTotals loop_totals() override { return totals; }
    std::optional<ClusterStatus> cluster() override { return cluster_status; }
    std::optional<AdminServerStatus> admin_server() override { return admin_status; }

    LoadWindow busy{10, 20, 30};
    LoadWindow idle{100, 200, 300};
    std::uint32_t asked_duration_ms = 0;
    std::vector<PortStatus> port_list;
    LoopTotals totals;
    std::optional<ClusterStatus> cluster_status;
    std::optional<AdminServerStatus> admin_status;

private:
    ServerContext& context_;
};

// A registry entry that only holds its client.
class HoldingHandler final : public ClientHandler {
public:
    HoldingHandler(ServerType role, std::shared_ptr<Peer> client)
        : role_(role), client_(std::move(client)) {}
    ServerType role() const override { return role_; }
    const Peer* client() const override { return client_.get(); }
    void slow_update() override {}
    void disconnect_peer() override {}

private:
    ServerType role_;
    std::shared_ptr<Peer> client_;
};

class AdminWorld {
public:
    AdminWorld() : source(world.manager) {}

    // A connected client at 127.0.0.1:`port` with transport peer id
    // `peer_id`; authenticated for `app` when `user_id` is not empty.
    std::shared_ptr<Peer> connect(std::uint16_t peer_id, std::uint16_t port,
                                  const std::string& user_id, const std::shared_ptr<App>& app) {
        auto client = std::make_shared<Peer>();
        client->enet_peer = std::make_shared<tarko::enet::EnetPeer>(tarko::enet::EnetPeerConfig{});
        tarko::enet::AcceptedConnection accepted;
        accepted.peer_id = peer_id;
        accepted.challenge = 7;
        client->enet_peer->accept(socket, *tarko::enet::EnetEndpoint::from_ip("127.0.0.1", port),
                                  accepted);
        // The acknowledgement of its Connect goes out: 32 bytes.
        client->enet_peer->flush(false);
        if (!user_id.empty()) {
            client->persistent = std::make_unique<PeerPersistent>();
            client->persistent->user_id = user_id;
            client->persistent->app = app;
        }
        world.manager.add_handler(std::make_unique<HoldingHandler>(ServerType::GameServer, client));
        return client;
    }

    std::shared_ptr<tarko::enet::EnetSocket> socket =
        std::make_shared<tarko::enet::testing::NullSocket>();
    WorldHarness world;
    FakeAdminSource source;
};

}  // namespace server::testing
