#pragma once
// The events the game server raises itself when actors come and go or
// properties change. All go on channel 0, reliable.

#include <cstdint>
#include <optional>
#include <vector>

#include "server/world/event.hpp"

namespace server {

class Game;
struct Actor;

// The actor numbers of `game` in join order.
std::vector<std::int32_t> actor_numbers(const Game& game);

// To every actor: the actor list, the new actor's number and (unless the
// game hides them) its properties.
Event join_event(const Game& game, const Actor& newcomer);

// To the remaining actors: the removed number, the remaining list and, when
// the master client left, the new master client. An actor that only went
// inactive (its seat kept) is still in the list, and the event says so.
Event leave_event(const Game& game, std::int32_t removed, std::optional<std::int32_t> new_master,
                  bool inactive = false);

// To the others (to everybody when the game says so): the changed table as
// sent and, for actor properties, the target actor.
Event properties_changed_event(const Game& game, std::int32_t sender,
                               const tarko::ser::Value& changes, std::int32_t target_actor);

}  // namespace server
