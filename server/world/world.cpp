#include "server/world/world.hpp"

#include <algorithm>

#include "server/world/app.hpp"
#include "server/world/game.hpp"

namespace server {

World::World() = default;

World::~World() {
    shutdown();
}

void World::shutdown() {
    // Moved out first: releasing a game or record may look at these lists.
    auto held = std::move(held_games);
    held.clear();
    auto games = std::move(mirrored_games);
    games.clear();
    auto stored = std::move(stored_peers);
    stored.clear();
}

void RemotePlayerTally::report(const std::string& game_key, const AppKey& app, Origin origin,
                               std::uint32_t players) {
    auto [it, created] = games_.try_emplace(game_key, Entry{app, origin, 0});
    if (!created)
        subtract(it->second);
    it->second = Entry{app, origin, players};
    per_app_[app] += players;
}

void RemotePlayerTally::remove(const std::string& game_key) {
    const auto it = games_.find(game_key);
    if (it == games_.end())
        return;
    subtract(it->second);
    games_.erase(it);
}

std::size_t RemotePlayerTally::drop_origin(Origin origin) {
    std::size_t dropped = 0;
    for (auto it = games_.begin(); it != games_.end();) {
        if (it->second.origin == origin) {
            subtract(it->second);
            it = games_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

std::uint64_t RemotePlayerTally::players_of(const AppKey& app) const {
    const auto it = per_app_.find(app);
    return it != per_app_.end() ? it->second : 0;
}

void RemotePlayerTally::subtract(const Entry& entry) {
    const auto it = per_app_.find(entry.app);
    if (it == per_app_.end())
        return;
    it->second -= std::min<std::uint64_t>(it->second, entry.players);
    if (it->second == 0)
        per_app_.erase(it);
}

}  // namespace server
