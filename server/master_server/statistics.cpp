#include "server/master_server/statistics.hpp"

#include <string>
#include <vector>

#include "server/client_registry.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"
#include "server/world/world.hpp"

namespace server {

using tarko::ser::Value;

namespace {

// Comparing as size_t before the cast avoids negative results: 3000000000 becomes 2147483647.
std::int32_t clamp_count(std::size_t count) {
    constexpr auto kMax = static_cast<std::size_t>(INT32_MAX);
    return static_cast<std::int32_t>(count < kMax ? count : kMax);
}

}  // namespace

void add_lobby_statistics(const App& app, const LobbyStatisticsScope& scope,
                          tarko::ser::ParameterMap& parameters) {
    std::vector<std::string> names;
    tarko::ser::Bytes types;
    std::vector<std::int32_t> game_counts;
    std::vector<std::int32_t> actor_counts;
    for (const auto& entry : app.lobbies) {
        if (scope.name && entry.name != *scope.name)
            continue;
        if (scope.type && entry.type != *scope.type)
            continue;
        const auto lobby = entry.lobby.lock();
        if (!lobby)
            continue;
        // Players wherever their game is hosted: the same answer from every
        // process.
        std::size_t actors = 0;
        for (const auto& weak_game : lobby->games) {
            if (const auto game = weak_game.lock())
                actors += game->player_count();
        }
        names.push_back(lobby->name);
        types.push_back(lobby->type);
        game_counts.push_back(clamp_count(lobby->games.size()));
        actor_counts.push_back(clamp_count(actors));
    }
    parameters[param::kLobbyName] = Value(std::move(names));
    parameters[param::kLobbyType] = Value(std::move(types));
    parameters[param::kGameCount] = Value(std::move(game_counts));
    parameters[param::kPeerCount] = Value(std::move(actor_counts));
}

tarko::ser::EventMessage application_statistics(ServerContext& manager) {
    std::size_t games = 0;
    for (const auto& [key, weak_app] : manager.world().apps) {
        if (const auto app = weak_app.lock())
            games += app->game_count();
    }
    const ClientRegistry& clients = manager.clients();
    // This process's game-server clients, and the players of the games
    // other processes host.
    std::size_t game_clients = clients.count(ServerType::GameServer);
    for (const auto& held : manager.world().mirrored_games) {
        if (!held.game->hosted_here())
            game_clients += held.game->remote_player_count;
    }
    const std::size_t master_clients = clients.count(ServerType::MasterServer);
    tarko::ser::EventMessage event;
    event.code = event_code::kAppStatistics;
    event.parameters[param::kGameCount] = Value(clamp_count(games));
    event.parameters[param::kPeerCount] = Value(clamp_count(game_clients));
    event.parameters[param::kMasterPeerCount] = Value(clamp_count(master_clients));
    return event;
}

}  // namespace server
