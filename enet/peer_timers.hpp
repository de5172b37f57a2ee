#pragma once
// When each peer of a server must be serviced next although nothing arrives
// for it: its next retransmission check, or its next keep-alive ping. A
// min-heap of (due time, peer id); a peer asked for again later keeps its
// earlier entry, and entries a newer, earlier one replaced are skipped when
// they come up, so the heap holds about one entry per peer.

#include <cstdint>
#include <optional>
#include <vector>

#include "enet/paged_by_id.hpp"

namespace tarko::enet {

class PeerTimers {
public:
    // Services `peer_id` at `due_ms` (server milliseconds) unless it is due
    // earlier already.
    void schedule(std::uint16_t peer_id, std::uint64_t due_ms);
    // Appends the ids due at `now_ms` to `out` and forgets their entries.
    void take_due(std::uint64_t now_ms, std::vector<std::uint16_t>& out);
    // The earliest due time, if any peer waits.
    std::optional<std::uint64_t> next_due() const;
    std::size_t size() const { return heap_.size(); }

private:
    struct Entry {
        std::uint64_t due_ms;
        std::uint16_t peer_id;
    };
    static bool later(const Entry& a, const Entry& b) { return a.due_ms > b.due_ms; }

    std::vector<Entry> heap_;
    // By peer id: the due time of its live entry, 0 when it has none.
    PagedById<std::uint64_t> scheduled_;
};

}  // namespace tarko::enet
