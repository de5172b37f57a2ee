#pragma once
// The games of other processes, as their IPC records describe them. A game
// update finds or creates the application, the lobby and the game here and
// applies the reported lobby properties, so master servers list and fill
// games hosted elsewhere; a removal lets the mirror go. When a process is
// lost, everything it reported is forgotten at once.

#include <cstddef>
#include <functional>

#include "ser/message.hpp"
#include "server/world/world.hpp"

namespace server {

class Game;
class ServerContext;

// Applies a game-update record (kind 0) received from `origin`: the copy of
// the game takes the state its host reported (a process that keeps no copies
// only counts the players). A record that does not match this process's world
// is logged ("Failed to synchronize game via IPC: ...") and dropped. True when
// the record should travel on to the other processes.
bool apply_game_update(ServerContext& manager, const tarko::ser::EventMessage& message,
                       Origin origin);
// Applies a game-removed record (kind 1): the game leaves every list and the
// mirror lets go. True when the record should travel on.
bool apply_game_removed(ServerContext& manager, const tarko::ser::EventMessage& message);
// Forgets the games that `origin` reported (except those `keep`, when set,
// answers true for): they leave the lobby listings at once, the other
// processes (but `origin`'s side) are told they are gone, and the mirror lets
// go. A game this process hosts only leaves the mirror. Returns how many there
// were.
std::size_t drop_mirrored_games_from(ServerContext& manager, Origin origin,
                                     const std::function<bool(const Game&)>& keep = {});

}  // namespace server
