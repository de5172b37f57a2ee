#pragma once
// The event cache of a game: which raised events are kept for later joiners
// and how cached events are removed again.

#include <cstddef>
#include <cstdint>
#include <list>
#include <span>

#include "server/world/event.hpp"

namespace server {

class Game;

// A game keeps at most this many cached events; beyond it raised events are
// still relayed but no longer cached, so that one client cannot make the
// room's memory (and every later joiner's flood) grow without bound.
inline constexpr std::size_t kMaxCachedEvents = 10000;

// Whether a raised event with a caching option may enter the cache: only
// events to a receiver group other than the master client, without interest
// group.
bool cacheable(const Event& event);

// Removes the cached events matching all given criteria: `code` unless 0,
// a sender among `senders` unless empty, and, when `data` is a non-empty
// table, cached data that is a table holding each of its keys with an equal
// value. Returns the number removed.
std::size_t remove_matching_events(std::list<Event>& cache, std::uint8_t code,
                                   std::span<const std::int32_t> senders,
                                   const tarko::ser::Value& data);

// Removes the events of actor `sender` (which is not 0). Returns the number
// removed.
std::size_t remove_events_of(std::list<Event>& cache, std::int32_t sender);

// Removes the events whose sender is not 0 and no longer an actor of `game`.
std::size_t remove_events_of_departed(Game& game);

}  // namespace server
