// The seats of players who went away: an inactive actor keeps its number,
// properties and seat for the game's player TTL and collects the reliable
// events it misses, until its player rejoins, another connection of the
// player takes over, or its time passes.

#include <algorithm>

#include "server/server_context.hpp"
#include "server/world/event_cache.hpp"
#include "server/world/event_relay.hpp"
#include "server/world/game.hpp"
#include "server/world/peer.hpp"
#include "server/world/world.hpp"

namespace server {

void MissedEvents::keep(const Event& event, std::size_t bytes) {
    if (bytes > max_bytes_ || max_events_ == 0) {
        ++dropped_;
        return;
    }
    while (!events_.empty() && (events_.size() >= max_events_ || bytes_ + bytes > max_bytes_)) {
        bytes_ -= sizes_.front();
        events_.pop_front();
        sizes_.pop_front();
        ++dropped_;
    }
    events_.push_back(event);
    sizes_.push_back(bytes);
    bytes_ += bytes;
}

void MissedEvents::keep_all(MissedEvents&& later) {
    for (std::size_t i = 0; i < later.events_.size(); ++i)
        keep(later.events_[i], later.sizes_[i]);
    dropped_ += later.dropped_;
    later = MissedEvents(later.max_events_, later.max_bytes_);
}

void MissedEvents::pop_front() {
    bytes_ -= sizes_.front();
    events_.pop_front();
    sizes_.pop_front();
}

Actor* Game::seat_of(std::string_view user_id) {
    for (auto& actor : actors) {
        if (actor.user_id == user_id && (!actor.active() || !actor.peer.expired()))
            return &actor;
    }
    return nullptr;
}

bool Game::holds_seat(std::string_view user_id) {
    return seat_of(user_id) != nullptr ||
           std::find(remote_users.begin(), remote_users.end(), user_id) != remote_users.end();
}

std::size_t Game::inactive_count() const {
    return static_cast<std::size_t>(std::count_if(
        actors.begin(), actors.end(), [](const Actor& actor) { return !actor.active(); }));
}

namespace {

// The master client after `leaving` stopped playing: the first active actor
// in join order, else (nobody is active) unchanged.
std::optional<std::int32_t> next_master(const Game& game, const Actor& leaving) {
    if (leaving.actor_id != game.master_client_id)
        return std::nullopt;
    for (const auto& actor : game.actors) {
        if (&actor != &leaving && actor.active())
            return actor.actor_id;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::int32_t> Game::deactivate(Actor& actor, std::int64_t now_ms,
                                             std::size_t backlog_events,
                                             std::size_t backlog_bytes) {
    const auto new_master = next_master(*this, actor);
    if (new_master)
        master_client_id = *new_master;
    // Asked of the connection before the actor lets go of it.
    std::vector<Event> unacknowledged = take_unacknowledged(actor);
    actor.peer.reset();
    InactiveSeat seat{now_ms, player_ttl < 0 ? -1 : now_ms + player_ttl, 0,
                      MissedEvents(backlog_events, backlog_bytes), event_cache.next_sequence()};
    // What its client did not acknowledge, then, when it went again before
    // it caught up, what it had not been sent yet: all of it missed.
    for (const Event& event : unacknowledged)
        seat.missed.keep(event, server::backlog_bytes(event));
    if (actor.catching_up) {
        seat.missed.keep_all(std::move(*actor.catching_up));
        actor.catching_up.reset();
    }
    World& world = server_manager().world();
    seat.stay = ++world.inactive_stays;
    actor.inactive.emplace(std::move(seat));
    // Nobody may be left to hold the game: the seat holds it.
    world.held_games.emplace(this, shared_from_this());
    ++world.counters.actors_made_inactive;
    notify_changed();
    return new_master;
}

MissedEvents Game::reactivate(Actor& actor, const std::shared_ptr<Peer>& peer) {
    MissedEvents missed = std::move(actor.inactive->missed);
    actor.inactive.reset();
    actor.peer = peer;
    World& world = server_manager().world();
    if (inactive_count() == 0)
        world.held_games.erase(this);
    // A game of inactive actors kept its master client; the first to come
    // back plays it when that one is still away.
    if (const Actor* master = find_actor(master_client_id); master == nullptr || !master->active())
        master_client_id = actor.actor_id;
    ++world.counters.rejoins;
    notify_changed();
    return missed;
}

void Game::take_over(Actor& actor, const std::shared_ptr<Peer>& peer) {
    actor.peer = peer;
    ++server_manager().world().counters.takeovers;
}

ActorRemoval Game::expire_actor(std::int32_t actor_id) {
    ActorRemoval removal;
    const auto it = std::find_if(actors.begin(), actors.end(),
                                 [&](const Actor& actor) { return actor.actor_id == actor_id; });
    if (it == actors.end())
        return removal;
    removal.removed = true;
    removal.new_master = next_master(*this, *it);
    if (removal.new_master)
        master_client_id = *removal.new_master;
    if ((flags & game_flags::kDropCacheOfDeparted) != 0)
        remove_events_of(event_cache, actor_id);
    expired_users.push_back(it->user_id);
    if (expired_users.size() > kRememberedExpiries)
        expired_users.pop_front();
    World& world = server_manager().world();
    ++world.counters.inactive_expiries;
    // The last reference may be the hold: keep the game through the end of
    // this call.
    const auto self = shared_from_this();
    actors.erase(it);
    if (inactive_count() == 0)
        world.held_games.erase(this);
    notify_changed();
    if (actors.empty() && empty_room_ttl > 0)
        server_manager().schedule(empty_room_ttl, [keep = self] {});
    return removal;
}

bool Game::expired_lately(std::string_view user_id) const {
    return std::find(expired_users.begin(), expired_users.end(), user_id) != expired_users.end();
}

}  // namespace server
