#include "server/master_server/find_friends.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "server/client_registry.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/peer.hpp"

namespace server {

namespace {

bool is_actor_of(const Game& game, const Peer& peer) {
    for (const auto& actor : game.actors) {
        if (actor.peer.lock().get() == &peer)
            return true;
    }
    return false;
}

// The game id to report for the online friend on `peer`, or empty.
std::string reported_game(const Peer& peer, std::int32_t options) {
    const PeerPersistent& record = *peer.persistent;
    const std::string_view game_id = record.location.game_id;
    if (game_id.empty() || !record.app)
        return {};
    const auto& games_of_app = record.app->games;
    const auto it = games_of_app.find(std::string(game_id));
    const auto game = it != games_of_app.end() ? it->second.lock() : nullptr;
    // A game that is not (or no longer) registered is reported as a new one
    // would be: open, visible, and without the friend among its actors. It
    // is not created for the look-up, so that nobody hears of it.
    const bool joined = game && is_actor_of(*game, peer);
    const bool visible = !game || game->is_visible;
    const bool open = !game || game->is_open;
    if ((options & find_friends_options::kOnlyWhenJoined) != 0 && !joined)
        return {};
    if ((options & find_friends_options::kOnlyVisible) != 0 && !visible)
        return {};
    if ((options & find_friends_options::kOnlyOpen) != 0 && !open)
        return {};
    return std::string(game_id);
}

}  // namespace

FriendsFound find_friends(ServerContext& manager, const App& app,
                          std::span<const std::string> user_ids, std::int32_t options) {
    // One pass over the clients, whatever the number of ids asked for.
    std::unordered_map<std::string_view, const Peer*> first_client;
    first_client.reserve(user_ids.size());
    for (const auto& user_id : user_ids)
        first_client.emplace(user_id, nullptr);
    for (const auto& handler : manager.clients().handlers()) {
        const Peer* client = handler->client();
        if (client == nullptr || !client->persistent)
            continue;
        const PeerPersistent& record = *client->persistent;
        // Presence is told only within one application.
        if (!record.app || record.app->app_id != app.app_id)
            continue;
        const auto it = first_client.find(record.user_id);
        if (it != first_client.end() && it->second == nullptr)
            it->second = client;
    }

    // Friends not connected here may sit in a game another process hosts:
    // online, and, as for a friend seated here (whose record names no game
    // once the game server admitted it), without a game id.
    std::unordered_set<std::string_view> seated_elsewhere;
    for (const auto& [id, weak_game] : app.games) {
        const auto game = weak_game.lock();
        if (!game)
            continue;
        for (const auto& user : game->remote_users) {
            const auto it = first_client.find(user);
            if (it != first_client.end() && it->second == nullptr)
                seated_elsewhere.insert(it->first);
        }
    }

    FriendsFound found;
    found.online.reserve(user_ids.size());
    found.game_ids.reserve(user_ids.size());
    for (const auto& user_id : user_ids) {
        if (const Peer* peer = first_client.at(user_id)) {
            found.online.push_back(true);
            found.game_ids.push_back(reported_game(*peer, options));
        } else if (seated_elsewhere.contains(user_id)) {
            found.online.push_back(true);
            found.game_ids.emplace_back();
        } else {
            found.online.push_back(false);
            found.game_ids.emplace_back();
        }
    }
    return found;
}

}  // namespace server
