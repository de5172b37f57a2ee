#pragma once
// A manager without servers on a hand-driven clock, and authenticated peers
// without a transport: enough to exercise the world's rules.

#include <memory>
#include <string>

#include "runtime/server_manager.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"
#include "server/world/peer.hpp"
#include "server/world/world.hpp"
#include "tests/runtime/manager_harness.hpp"

namespace server::testing {

class WorldHarness {
public:
    explicit WorldHarness(ServerManagerConfig config = quiet_config())
        : manager(std::move(config), ServerManagerOptions{&clock, {}}) {}

    std::shared_ptr<App> app(const std::string& id = "demo") {
        return App::get(manager, id, "1.0");
    }

    // An authenticated peer with `user_id`.
    static std::shared_ptr<Peer> peer(const std::string& user_id) {
        auto client = std::make_shared<Peer>();
        client->persistent = std::make_unique<PeerPersistent>();
        client->persistent->user_id = user_id;
        client->persistent->token = make_token();
        return client;
    }

    // Lets `ms` milliseconds pass and runs every timer that fell due.
    void pass(std::int64_t ms) {
        clock.wait_step = std::chrono::milliseconds(1);
        clock.advance(std::chrono::milliseconds(ms));
        for (int i = 0; i < 4; ++i)
            manager.tick();
    }

    ManualLoopClock clock;
    ServerManager manager;
};

}  // namespace server::testing
