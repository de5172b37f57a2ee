#include "enet/peer_timers.hpp"

#include <algorithm>

namespace tarko::enet {

void PeerTimers::schedule(std::uint16_t peer_id, std::uint64_t due_ms) {
    // 0 marks "none": a peer due at the very first millisecond is due at 1.
    due_ms = std::max<std::uint64_t>(due_ms, 1);
    auto& slot = scheduled_.at(peer_id);
    if (slot != 0 && slot <= due_ms)
        return;
    slot = due_ms;
    heap_.push_back(Entry{due_ms, peer_id});
    std::push_heap(heap_.begin(), heap_.end(), later);
}

void PeerTimers::take_due(std::uint64_t now_ms, std::vector<std::uint16_t>& out) {
    while (!heap_.empty() && heap_.front().due_ms <= now_ms) {
        const Entry entry = heap_.front();
        std::pop_heap(heap_.begin(), heap_.end(), later);
        heap_.pop_back();
        auto& slot = scheduled_.at(entry.peer_id);
        if (slot != entry.due_ms)
            continue;
        slot = 0;
        out.push_back(entry.peer_id);
    }
}

// May report a replaced entry's time, so it can be early but not late.
std::optional<std::uint64_t> PeerTimers::next_due() const {
    if (heap_.empty())
        return std::nullopt;
    return heap_.front().due_ms;
}

}  // namespace tarko::enet
