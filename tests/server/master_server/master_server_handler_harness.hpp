#pragma once
// Master-server handlers inside a hand-driven world: each client has a
// transport peer that is not connected (what the handler sends goes nowhere)
// and a silent logger, so tests look at what an operation did to the world
// and to the client's record.

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "enet/peer.hpp"
#include "ser/gp_binary_v18.hpp"
#include "server/master_server/master_server_handler.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {

class MasterHarness : public WorldHarness {
public:
    explicit MasterHarness(ServerManagerConfig config = config_with_game_server())
        : WorldHarness(std::move(config)) {}

    // A configuration that names one game server (not bound here).
    static ServerManagerConfig config_with_game_server() {
        ServerConfig game;
        game.type = ServerType::GameServer;
        game.served_elsewhere = true;
        game.external_address = "10.0.0.7:5056";
        return quiet_config({game});
    }

    // A master-server client authenticated as `user_id` for application
    // `app_id`; the manager's handler list owns it.
    MasterServerHandler& client(const std::string& user_id, const std::string& app_id = "demo") {
        auto peer = WorldHarness::peer(user_id);
        peer->persistent->app = app(app_id);
        peer->protocol = std::make_unique<tarko::ser::GpBinaryV18>();
        peer->logger = std::make_shared<spdlog::logger>("test");
        peer->enet_peer = std::make_shared<tarko::enet::EnetPeer>(tarko::enet::EnetPeerConfig{});
        auto handler = std::make_unique<MasterServerHandler>(manager, std::move(peer), false);
        MasterServerHandler& added = *handler;
        manager.add_handler(std::move(handler));
        return added;
    }

    static void run(MasterServerHandler& handler, std::uint8_t code,
                    tarko::ser::ParameterMap parameters = {}) {
        tarko::ser::OperationRequestMessage request;
        request.operation_code = code;
        request.parameters = std::move(parameters);
        handler.HandleOperationRequest(request, false, tarko::enet::EnetCommandHeader{});
    }

    // The game the client's record is headed to; empty when none.
    static std::string headed_to(const MasterServerHandler& handler) {
        return std::string(handler.peer->persistent->location.game_id);
    }
};

}  // namespace server::testing
