#include "server/master_server/game_list.hpp"

#include <algorithm>
#include <utility>

#include "ser/hashtable_bounds.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"

namespace server {

using tarko::ser::HashtablePtr;
using tarko::ser::Value;

namespace {

int listing_rank(const Game& game) {
    if (!game.is_open)
        return 2;
    return game.player_count() < game.max_players ? 0 : 1;
}

}  // namespace

HashtablePtr full_game_list(const Lobby& lobby) {
    std::vector<std::pair<int, const Game*>> listed;
    std::vector<std::shared_ptr<Game>> alive;
    alive.reserve(lobby.games.size());
    for (const auto& weak_game : lobby.games) {
        auto game = weak_game.lock();
        if (!game || !game->is_visible)
            continue;
        listed.emplace_back(listing_rank(*game), game.get());
        alive.push_back(std::move(game));
    }
    const std::size_t kept = std::min(listed.size(), kMaxListedGames);
    std::partial_sort(listed.begin(), listed.begin() + static_cast<std::ptrdiff_t>(kept),
                      listed.end(), [](const auto& a, const auto& b) {
                          if (a.first != b.first)
                              return a.first < b.first;
                          return a.second->id < b.second->id;
                      });
    auto table = tarko::ser::make_hashtable();
    table->reserve(kept);
    for (std::size_t i = 0; i < kept; ++i) {
        const Game& game = *listed[i].second;
        (*table)[Value(game.id)] = Value(game.lobby_properties());
    }
    return table;
}

HashtablePtr fold_game_changes(const std::vector<PendingGameChange>& changes) {
    // Game ids are chosen by clients and removals are not limited per
    // period: bounded insertion keeps crafted ids from crowding one bucket
    // (an id refused so is left out of this update).
    auto table = tarko::ser::make_hashtable();
    const auto put = [&table](const std::string& id, HashtablePtr properties) {
        static_cast<void>(tarko::ser::insert_bounded(
            *table, Value(id), Value(std::move(properties)), tarko::ser::RepeatedKey::KeepLast));
    };
    for (const auto& change : changes) {
        if (change.removed) {
            auto marker = tarko::ser::make_hashtable();
            (*marker)[Value(game_keys::kRemoved)] = Value(true);
            put(change.removed_id, std::move(marker));
            continue;
        }
        const auto game = change.game.lock();
        if (!game || !game->is_visible)
            continue;
        // Always the current properties; and a game created again under the
        // id of one removed earlier in the period replaces its marker.
        put(game->id, game->lobby_properties());
    }
    return table;
}

}  // namespace server
