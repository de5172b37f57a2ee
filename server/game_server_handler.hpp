#pragma once
// The game server role: the rooms themselves. Its operations join here;
// until then every request gets the fallback answers. A client that leaves
// takes its actor out of its game.

#include <memory>

#include "server/handler_base.hpp"

namespace server {

class Game;
struct Actor;

class GameServerHandler final : public HandlerBase {
public:
    using HandlerBase::HandlerBase;
    ~GameServerHandler() override;

    void on_disconnect() override;
    void HandleOperationRequest(const tarko::ser::OperationRequestMessage& request, bool encrypted,
                                const tarko::enet::EnetCommandHeader& header) override;

    std::shared_ptr<Game> game;
    // This client's actor in `game`; valid while the actor is in the game.
    Actor* actor = nullptr;

private:
    void leave_game();
};

}  // namespace server
