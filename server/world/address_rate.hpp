#pragma once
// Counts of something each client address did within the current second,
// for limits that hold per address across its connections (a host behind
// which an attacker opens many connections counts once). Keyed by the host
// alone; the table is pruned of past seconds as it grows, so it holds about
// the addresses active in the last second.

#include <cstdint>
#include <unordered_map>

#include "enet/address_key.hpp"
#include "enet/keyed_hash.hpp"

namespace server {

// One source's count within one second of a millisecond clock.
struct SecondWindow {
    std::int64_t window = -1;  // the second counted in
    std::uint32_t count = 0;

    // Counts one more at `now_ms` when fewer than `limit` were counted in
    // its second; whether it was.
    bool admit(std::int64_t now_ms, std::uint32_t limit) {
        const std::int64_t current = now_ms / 1000;
        if (current != window) {
            window = current;
            count = 0;
        }
        if (count >= limit)
            return false;
        ++count;
        return true;
    }
};

class AddressRate {
public:
    AddressRate() : windows_(0, tarko::enet::KeyedAddressHash{&hash_}) {}
    AddressRate(const AddressRate&) = delete;
    AddressRate& operator=(const AddressRate&) = delete;

    bool admit(const tarko::enet::HostKey& host, std::int64_t now_ms, std::uint32_t limit) {
        if (windows_.size() >= kPruneAt)
            prune(now_ms);
        return windows_[host].admit(now_ms, limit);
    }
    std::size_t size() const { return windows_.size(); }

private:
    static constexpr std::size_t kPruneAt = 4096;

    void prune(std::int64_t now_ms) {
        const std::int64_t current = now_ms / 1000;
        std::erase_if(windows_,
                      [current](const auto& entry) { return entry.second.window != current; });
    }

    // Addresses are the clients' to choose: keyed, so that none share a
    // bucket by design.
    tarko::enet::KeyedHash hash_ = tarko::enet::KeyedHash::random();
    std::unordered_map<tarko::enet::HostKey, SecondWindow, tarko::enet::KeyedAddressHash> windows_;
};

}  // namespace server
