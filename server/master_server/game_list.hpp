#pragma once
// The game lists a master-server client receives: the full list of a lobby
// right after joining it, and the folded changes of each update period.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "ser/value.hpp"

namespace server {

class Game;
class Lobby;

// One entry of a client's pending game-list changes: a game that was added
// or changed, or the id of a game that left the list. A changed game is held
// weakly, so that a pending change never keeps a game alive.
struct PendingGameChange {
    std::weak_ptr<Game> game;
    std::string removed_id;
    bool removed = false;
};

// Games in a full list.
inline constexpr std::size_t kMaxListedGames = 500;

// The live, visible games of `lobby`: open games with room first, then open
// full ones (every game without a player limit among them), then closed
// ones, each group by id; at most kMaxListedGames, each id mapped to its
// lobby property table.
tarko::ser::HashtablePtr full_game_list(const Lobby& lobby);

// The update table of `changes` folded in order: a live, visible game lists
// its current lobby properties, a removal replaces whatever its id had with
// the marker {251: true}.
tarko::ser::HashtablePtr fold_game_changes(const std::vector<PendingGameChange>& changes);

}  // namespace server
