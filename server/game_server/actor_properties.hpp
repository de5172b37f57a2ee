#pragma once
// The rules for actor properties, next to the game's own (Game::matches and
// Game::set_properties). Defined in game_server_handler_properties.cpp, beside
// the operation that applies them.

#include "ser/value.hpp"

namespace server {

class Game;
struct Actor;

// Stores each entry in the actor's properties; a null key is ignored, or
// erased from them when the game deletes null properties. False, changing
// nothing, when the change would crowd too many keys into one bucket of the
// actor's table.
[[nodiscard]] bool apply_actor_properties(const Game& game, Actor& actor,
                                          const tarko::ser::Hashtable& changes);

// Whether the actor holds every expected key with an equal value. An absent
// key counts as equal to an expected null when the game deletes null
// properties.
bool actor_matches(const Game& game, const Actor& actor, const tarko::ser::Hashtable& expected);

}  // namespace server
