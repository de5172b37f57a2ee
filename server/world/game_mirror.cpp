#include "server/world/game_mirror.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game_key.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"

namespace server {
namespace {

using tarko::ser::EventMessage;
using tarko::ser::Value;

// The identity a mirror record names its game by.
struct GameIdentity {
    std::string_view app_id;
    std::string_view app_version;
    std::string_view lobby_name;
    std::uint8_t lobby_type = 0;
    std::string_view game_id;
    std::string_view address;

    bool names(const Game& game) const {
        return game.id == game_id && game.address == address && game.lobby->name == lobby_name &&
               game.lobby->type == lobby_type && game.lobby->app->app_id == app_id &&
               game.lobby->app->app_version == app_version;
    }
};

std::string_view text_parameter(const EventMessage& message, std::uint8_t key) {
    const auto* text = message.parameters.find_parameter(key).get_if<std::string>();
    return text ? std::string_view(*text) : std::string_view();
}

GameIdentity identity_of(const EventMessage& message) {
    GameIdentity identity;
    identity.app_id = text_parameter(message, param::kApplicationId);
    identity.app_version = text_parameter(message, param::kAppVersion);
    identity.lobby_name = text_parameter(message, param::kLobbyName);
    if (const auto* type =
            message.parameters.find_parameter(param::kLobbyType).get_if<std::uint8_t>())
        identity.lobby_type = *type;
    identity.game_id = text_parameter(message, param::kGameId);
    identity.address = text_parameter(message, param::kAddress);
    return identity;
}

std::vector<MirroredGame>::iterator find_mirror(World& world, const GameIdentity& identity) {
    const auto end = world.mirrored_games.end();
    // Through the registries rather than comparing every mirror's identity:
    // a busy parent applies hundreds of thousands of updates a second.
    const auto app =
        world.apps.find(AppKey{std::string(identity.app_id), std::string(identity.app_version)});
    if (app == world.apps.end())
        return end;
    const auto live_app = app->second.lock();
    if (!live_app)
        return end;
    const auto entry = live_app->games.find(std::string(identity.game_id));
    if (entry == live_app->games.end())
        return end;
    const auto game = entry->second.lock();
    if (!game || !identity.names(*game))
        return end;
    return std::find_if(world.mirrored_games.begin(), end,
                        [&](const MirroredGame& held) { return held.game == game; });
}

// The game of a first update, made through the application and lobby it
// names; null (with the failure logged) when this process cannot hold it.
std::shared_ptr<Game> create_mirror(ServerContext& manager, const EventMessage& message,
                                    const GameIdentity& identity) {
    auto& log = manager.logger();
    auto app = App::get(manager, identity.app_id, identity.app_version);
    if (!app) {
        log.error("Failed to synchronize game via IPC: Unable to get matching application");
        return nullptr;
    }
    auto lobby = app->get_lobby(identity.lobby_name, identity.lobby_type);
    if (!lobby) {
        log.error("Failed to synchronize game via IPC: Unable to get matching lobby");
        return nullptr;
    }
    const auto* address = message.parameters.find_parameter(param::kAddress).get_if<std::string>();
    if (address == nullptr || address->empty()) {
        log.error("Failed to synchronize game via IPC: Unable to get matching address");
        return nullptr;
    }
    auto created = lobby->create_game(identity.game_id, *address, true);
    if (!created.ok() || !created.game) {
        log.error("Failed to synchronize game via IPC: Unable to create matching game");
        return nullptr;
    }
    return std::move(created.game);
}

// A game opened in another process needs no reservation here any more, just
// as one opened in this process (store_persistent_peer): without this a
// record waiting in the store would keep the game listed after it ended.
void release_reservations(World& world, const Game& game) {
    for (auto& stored : world.stored_peers) {
        if (stored.record->pending_game.get() == &game)
            stored.record->pending_game.reset();
    }
}

const std::uint8_t* reported_players(const EventMessage& message) {
    const auto* table = message.parameters.find_parameter(param::kGameProperties)
                            .get_if<tarko::ser::HashtablePtr>();
    if (table == nullptr || !*table)
        return nullptr;
    const auto count = (*table)->find(Value(game_keys::kPlayerCount));
    return count != (*table)->end() ? count->second.get_if<std::uint8_t>() : nullptr;
}

// The game its host ended (or that went with its process): nobody may find
// it in a list or join it, even while a reservation keeps the object alive.
void forget(Game& game) {
    game.remote_player_count = 0;
    game.remote_users.clear();
    game.exists = false;
    game.empty_room_ttl = 0;
    if (game.is_visible) {
        game.is_visible = false;
        game.lobby->notify_game_removed(game);
    }
}

}  // namespace

bool apply_game_update(ServerContext& manager, const EventMessage& message, Origin origin) {
    World& world = manager.world();
    const GameIdentity identity = identity_of(message);
    const std::uint8_t* players = reported_players(message);
    if (!manager.mirrors_games()) {
        world.remote_players.report(
            game_key(message), AppKey{std::string(identity.app_id), std::string(identity.app_version)},
            origin, players ? *players : 0);
        return true;
    }
    std::shared_ptr<Game> game;
    bool created = false;
    if (const auto found = find_mirror(world, identity); found != world.mirrored_games.end()) {
        game = found->game;
    } else {
        game = create_mirror(manager, message, identity);
        if (!game)
            return false;
        // Hosted here: a record about it from elsewhere is stale or confused.
        if (game->hosted_here())
            return false;
        world.mirrored_games.push_back({game, origin});
        created = true;
    }
    // Only the host reports a game, and only once it is open there.
    game->exists = true;
    release_reservations(world, *game);
    if (!game->take_mirrored_state(message))
        manager.logger().warn(
            "Mirrored game '{}' reported more custom properties than it may hold", game->id);
    if (created && game->is_visible)
        game->lobby->notify_game_changed(game);
    return true;
}

bool apply_game_removed(ServerContext& manager, const EventMessage& message) {
    World& world = manager.world();
    if (!manager.mirrors_games()) {
        world.remote_players.remove(game_key(message));
        return true;
    }
    const auto found = find_mirror(world, identity_of(message));
    if (found == world.mirrored_games.end()) {
        // Never heard of here (or hosted here): the others may still hold it.
        return true;
    }
    // Taken out of the list first: the game's deletion may look at it.
    std::shared_ptr<Game> game = std::move(found->game);
    world.mirrored_games.erase(found);
    forget(*game);
    return true;
}

std::size_t drop_mirrored_games_from(ServerContext& manager, Origin origin,
                                     const std::function<bool(const Game&)>& keep) {
    World& world = manager.world();
    std::size_t count = world.remote_players.drop_origin(origin);
    std::vector<MirroredGame> lost;
    for (auto it = world.mirrored_games.begin(); it != world.mirrored_games.end();) {
        if (it->origin == origin && (!keep || !keep(*it->game))) {
            lost.push_back(std::move(*it));
            it = world.mirrored_games.erase(it);
        } else {
            ++it;
        }
    }
    for (auto& held : lost) {
        Game& game = *held.game;
        // Created where the lost process was, but its players are here.
        if (game.hosted_here())
            continue;
        // The room is gone with its process; the others, but the lost one's
        // side, hear it from us.
        forget(game);
        manager.forward(game.removed_record(), origin);
    }
    count += lost.size();
    lost.clear();
    return count;
}

}  // namespace server
