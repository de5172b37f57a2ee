#pragma once
// The event cache of a game: which raised events are kept for later joiners
// and how cached events are removed again.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <span>

#include "server/world/event.hpp"

namespace server {

class Game;

// A game keeps at most this many cached events, taking at most this many
// bytes encoded; beyond, raised events are still relayed but no longer
// cached, so that one client cannot make the room's memory (and every later
// joiner's flood) grow without bound.
inline constexpr std::size_t kMaxCachedEvents = 10000;
inline constexpr std::size_t kMaxCachedEventBytes = std::size_t{2} << 20;

// The cached events of a game in caching order, within both bounds. Each
// has a sequence number, increasing in caching order, by which a flood sent
// a part at a time finds where it left off while events come and go.
class EventCache {
    struct Entry {
        Event event;
        std::size_t bytes;
        std::uint64_t sequence;
    };
    using List = std::list<Entry>;

public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Event;
        using difference_type = std::ptrdiff_t;
        using pointer = const Event*;
        using reference = const Event&;

        const_iterator() = default;
        explicit const_iterator(List::const_iterator at) : at_(at) {}
        const Event& operator*() const { return at_->event; }
        const Event* operator->() const { return &at_->event; }
        const_iterator& operator++() {
            ++at_;
            return *this;
        }
        const_iterator operator++(int) {
            auto before = *this;
            ++at_;
            return before;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        List::const_iterator at_;
    };

    // Caches `event`, whose encoding takes `bytes`; the cached event, or null
    // (nothing cached) when that would pass either bound.
    Event* add(Event event, std::size_t bytes);
    // Removes the events `pred(const Event&)` holds for; how many.
    template <class Pred>
    std::size_t remove_if(Pred&& pred) {
        return entries_.remove_if([&](const Entry& entry) {
            if (!pred(entry.event))
                return false;
            bytes_ -= entry.bytes;
            return true;
        });
    }
    void clear() {
        entries_.clear();
        bytes_ = 0;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // The encoded bytes of the cached events.
    std::size_t bytes() const { return bytes_; }
    const_iterator begin() const { return const_iterator(entries_.begin()); }
    const_iterator end() const { return const_iterator(entries_.end()); }
    const Event& front() const { return entries_.front().event; }

    // The sequence number the next cached event will get.
    std::uint64_t next_sequence() const { return next_sequence_; }
    // Calls `visit(const Event&)` for the cached events numbered from `from`
    // up to before `to`, in caching order, until it returns false. Returns
    // the number to go on from: past the last event visited and accepted.
    template <class Visit>
    std::uint64_t visit(std::uint64_t from, std::uint64_t to, Visit&& visit) const {
        for (const Entry& entry : entries_) {
            if (entry.sequence < from)
                continue;
            if (entry.sequence >= to || !visit(entry.event))
                return entry.sequence < to ? entry.sequence : to;
        }
        return to;
    }

private:
    List entries_;
    std::size_t bytes_ = 0;
    std::uint64_t next_sequence_ = 1;
};

// Where the flood of a game's event cache to one joiner stands: it is sent a
// part at a time, as the joiner's connection drains.
struct FloodProgress {
    // The next cached event to send, by sequence number.
    std::uint64_t next = 0;
    // The cache as it was when the joiner entered: events cached later
    // reached it when they were raised.
    std::uint64_t end = 0;
    // Events sent or tried so far.
    std::size_t attempted = 0;
};

// Whether a raised event with a caching option may enter the cache: only
// events to a receiver group other than the master client, without interest
// group.
bool cacheable(const Event& event);

// Removes the cached events matching all given criteria: `code` unless 0,
// a sender among `senders` unless empty, and, when `data` is a non-empty
// table, cached data that is a table holding each of its keys with an equal
// value. Returns the number removed.
std::size_t remove_matching_events(EventCache& cache, std::uint8_t code,
                                   std::span<const std::int32_t> senders,
                                   const tarko::ser::Value& data);

// Removes the events of actor `sender` (which is not 0). Returns the number
// removed.
std::size_t remove_events_of(EventCache& cache, std::int32_t sender);

// Removes the events whose sender is not 0 and no longer an actor of `game`.
std::size_t remove_events_of_departed(Game& game);

}  // namespace server
