#pragma once
// Delivering events to the actors of a game: receiver selection, broadcast
// and flooding a new actor with the event cache.

#include <cstddef>
#include <vector>

#include "server/world/event.hpp"
#include "server/world/game.hpp"

namespace server {

// Calls `deliver(Actor&)` for every actor that receives `event`, in the
// game's actor order (for a target set, in the set's order): receiver group
// 0 skips the sender, group 2 is the master client only, and a non-zero
// interest group keeps only actors subscribed to it. Each actor is visited
// at most once. `deliver` must not add or remove actors.
template <class Deliver>
void for_each_receiver(Game& game, const Event& event, Deliver&& deliver) {
    const auto subscribed = [&](const Actor& actor) {
        return event.interest_group == 0 || actor.interest_groups.test(event.interest_group);
    };
    if (const auto* targets = event.targets()) {
        for (const std::int32_t number : *targets) {
            Actor* actor = game.find_actor(number);
            if (actor != nullptr && subscribed(*actor))
                deliver(*actor);
        }
        return;
    }
    const std::uint8_t group = *event.group();
    if (group == receiver_group::kMasterClient) {
        Actor* master = game.find_actor(game.master_client_id);
        if (master != nullptr && subscribed(*master))
            deliver(*master);
        return;
    }
    for (Actor& actor : game.actors) {
        if (group == receiver_group::kOthers && actor.actor_id == event.sender)
            continue;
        if (subscribed(actor))
            deliver(actor);
    }
}

// The receivers of `event`, as for_each_receiver visits them.
std::vector<Actor*> select_receivers(Game& game, const Event& event);

// Sends `event` to its receivers with its channel and delivery mode. Actors
// whose client is gone are skipped; an encoding failure is logged on the
// receiver's logger and the others are still served. Returns the number of
// messages queued.
std::size_t broadcast_event(Game& game, const Event& event);

// Sends the cached events to `actor`, except those it raised itself, each
// with its own channel and delivery mode. Returns the number of events
// attempted.
std::size_t flood_event_cache(Game& game, const Actor& actor);

}  // namespace server
