#include "server/world/event_cache.hpp"

#include <algorithm>
#include <vector>

#include "server/world/game.hpp"

namespace server {

using tarko::ser::Hashtable;
using tarko::ser::HashtablePtr;
using tarko::ser::Value;

namespace {

// Null both for a value of another type and for a table pointer that is itself null.
const Hashtable* table_of(const Value& value) {
    const auto* table = value.get_if<HashtablePtr>();
    return table != nullptr && *table != nullptr ? table->get() : nullptr;
}

// A subset test: wanted {1: "a"} matches cached {1: "a", 2: "b"}, but not {1: "b"}.
bool holds_all(const Value& cached_data, const Hashtable& wanted) {
    const Hashtable* cached = table_of(cached_data);
    if (cached == nullptr)
        return false;
    for (const auto& [key, value] : wanted) {
        const auto it = cached->find(key);
        if (it == cached->end() || !(it->second == value))
            return false;
    }
    return true;
}

}  // namespace

Event* EventCache::add(Event event, std::size_t bytes) {
    if (entries_.size() >= kMaxCachedEvents || bytes > kMaxCachedEventBytes - bytes_)
        return nullptr;
    bytes_ += bytes;
    entries_.push_back(Entry{std::move(event), bytes, next_sequence_++});
    return &entries_.back().event;
}

bool cacheable(const Event& event) {
    if (event.targets() != nullptr || event.interest_group != 0)
        return false;
    // Without targets, group() has a value here.
    return event.group() != receiver_group::kMasterClient;
}

std::size_t remove_matching_events(EventCache& cache, std::uint8_t code,
                                   std::span<const std::int32_t> senders, const Value& data) {
    const Hashtable* wanted = table_of(data);
    if (wanted != nullptr && wanted->empty())
        wanted = nullptr;
    // Sorted once: a client's list of senders times a full cache would
    // otherwise cost their product.
    std::vector<std::int32_t> sorted_senders(senders.begin(), senders.end());
    std::sort(sorted_senders.begin(), sorted_senders.end());
    return cache.remove_if([&](const Event& cached) {
        if (code != 0 && cached.code != code)
            return false;
        if (!sorted_senders.empty() &&
            !std::binary_search(sorted_senders.begin(), sorted_senders.end(), cached.sender))
            return false;
        return wanted == nullptr || holds_all(cached.data, *wanted);
    });
}

std::size_t remove_events_of(EventCache& cache, std::int32_t sender) {
    if (sender == 0)
        return 0;
    return cache.remove_if([&](const Event& cached) { return cached.sender == sender; });
}

std::size_t remove_events_of_departed(Game& game) {
    return game.event_cache.remove_if([&](const Event& cached) {
        return cached.sender != 0 && game.find_actor(cached.sender) == nullptr;
    });
}

}  // namespace server
