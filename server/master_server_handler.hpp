#pragma once
// The master server role: lobbies, game lists, matchmaking and the hand-over
// to a game server. Its operations join here; until then every request gets
// the fallback answers.

#include <chrono>
#include <memory>
#include <vector>

#include "server/handler_base.hpp"

namespace server {

class Game;
class Lobby;
struct LobbyListener;

class MasterServerHandler final : public HandlerBase {
public:
    MasterServerHandler(ServerManager& manager, std::shared_ptr<Peer> client, bool unsolicited);
    ~MasterServerHandler() override;

    void HandleOperationRequest(const tarko::ser::OperationRequestMessage& request, bool encrypted,
                                const tarko::enet::EnetCommandHeader& header) override;

    // Set at creation; when the last statistics broadcast went out.
    std::chrono::steady_clock::time_point last_stats_broadcast;
    std::shared_ptr<Lobby> joined_lobby;
    // The registration with `joined_lobby`'s listeners.
    std::shared_ptr<LobbyListener> lobby_listener;
    // Game-list changes waiting for the next slow update.
    std::vector<std::shared_ptr<Game>> pending_game_changes;
};

}  // namespace server
