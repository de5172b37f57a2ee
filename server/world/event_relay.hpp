#pragma once
// Delivering events to the actors of a game: receiver selection, broadcast
// and flooding a new actor with the event cache.

#include <cstddef>
#include <vector>

#include "server/world/event.hpp"
#include "server/world/event_cache.hpp"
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

// Whether `event` goes reliably (and so is kept for an inactive receiver).
bool reliable(const Event& event);

// Sends `event` to its receivers with its channel and delivery mode. Actors
// whose client is gone are skipped; an inactive receiver keeps a reliable
// event in its backlog. An encoding failure is logged on the receiver's
// logger and the others are still served. Returns the number of messages
// queued.
// `in_cache`: the event is in the game's cache (a rejoiner gets it there,
// so its client's copy is not tracked for acknowledgement).
std::size_t broadcast_event(Game& game, const Event& event, bool in_cache = false);
// Keeps `event` in the backlog of `actor`, inactive or catching up.
void keep_missed(Game& game, Actor& actor, const Event& event);
// What `event` counts against a backlog's byte bound: its encoding in the
// current protocol.
std::size_t backlog_bytes(const Event& event);
// The reliable events sent to `actor`'s client, oldest first, that the
// client has not acknowledged (all of them when it has no connection left
// to ask); the actor forgets them all.
std::vector<Event> take_unacknowledged(Actor& actor);

// While a flood is under way, a joiner's connection is kept this full (bytes
// of memory queued for sending): enough that the flood leaves as fast as the
// connection takes it, little enough that a hundred joiners that never
// acknowledge pin no more than a few megabytes each.
inline constexpr std::size_t kFloodQueueBytes = 256 * 1024;

// A flood of the events cached in `game` by now.
FloodProgress begin_flood(const Game& game);
// Sends `actor` the next cached events of its flood, except those it raised
// itself, each with its own channel and delivery mode, while its
// connection's send queue holds less than `queue_bytes`. True when the
// flood is done (then "Client successfully flooded with {} events" is
// logged, with the number of events attempted) or nobody is left to take
// it.
bool continue_flood(Game& game, const Actor& actor, FloodProgress& progress,
                    std::size_t queue_bytes = kFloodQueueBytes);
// Sends a rejoiner, after its flood, the next events of `actor.catching_up`
// in the order they were raised, while its connection's send queue holds
// less than `queue_bytes`. True when none is left or nobody is left to take
// them.
bool continue_catch_up(Actor& actor, std::size_t queue_bytes = kFloodQueueBytes);

}  // namespace server
