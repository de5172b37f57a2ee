#pragma once
// The peers of one server that asked to be serviced: a datagram arrived for
// them, the application queued a message, or they were disconnected. The
// server services these (and the peers whose timers fell due) instead of
// walking every peer on every pass, so an idle connection costs nothing
// between its pings. Shared with the peers, which may outlive the server.

#include <bitset>
#include <cstdint>
#include <vector>

namespace tarko::enet {

class ServiceRequests {
public:
    // An id asked for again before it was taken is kept once.
    void request(std::uint16_t peer_id) {
        if (marked_.test(peer_id))
            return;
        marked_.set(peer_id);
        ids_.push_back(peer_id);
    }
    // Appends the requested ids to `out`, in the order of their first
    // request, and forgets them.
    void take(std::vector<std::uint16_t>& out) {
        for (const auto id : ids_)
            marked_.reset(id);
        out.insert(out.end(), ids_.begin(), ids_.end());
        ids_.clear();
    }
    const std::vector<std::uint16_t>& ids() const { return ids_; }
    bool empty() const { return ids_.empty(); }

private:
    std::vector<std::uint16_t> ids_;
    std::bitset<0x10000> marked_;
};

}  // namespace tarko::enet
