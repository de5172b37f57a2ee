#pragma once
// Rate limits: one source's count within the current second, and a token
// bucket per client address for limits that hold across an address's
// connections (a host behind which an attacker opens many connections
// counts once; a household or a NAT behind one address gets a burst).

#include <algorithm>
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

// Per client address: a burst at once, then a rate on average (a token
// bucket). The table forgets addresses whose bucket filled up again as it
// grows, so it holds about the addresses active in the last few seconds.
class AddressRate {
public:
    AddressRate() : buckets_(0, tarko::enet::KeyedAddressHash{&hash_}) {}
    AddressRate(const AddressRate&) = delete;
    AddressRate& operator=(const AddressRate&) = delete;

    // Takes one token of `host` at `now_ms`, from a bucket that holds
    // `burst` and fills by `per_second` (the same for every call); false
    // when none is left.
    bool admit(const tarko::enet::HostKey& host, std::int64_t now_ms, std::uint32_t per_second,
               std::uint32_t burst) {
        per_second_ = per_second;
        burst_ = burst;
        if (buckets_.size() >= kPruneAt)
            prune(now_ms);
        const auto [it, added] = buckets_.try_emplace(host, Bucket{full(), now_ms});
        Bucket& bucket = it->second;
        refill(bucket, now_ms);
        if (bucket.millitokens < 1000)
            return false;
        bucket.millitokens -= 1000;
        return true;
    }
    std::size_t size() const { return buckets_.size(); }

private:
    static constexpr std::size_t kPruneAt = 4096;
    struct Bucket {
        std::int64_t millitokens;
        std::int64_t last_ms;
    };

    std::int64_t full() const { return std::int64_t{burst_} * 1000; }
    void refill(Bucket& bucket, std::int64_t now_ms) const {
        const std::int64_t passed = std::max<std::int64_t>(now_ms - bucket.last_ms, 0);
        bucket.millitokens = std::min(full(), bucket.millitokens + passed * per_second_);
        bucket.last_ms = now_ms;
    }
    // Drops the buckets that would be full by now: a new one starts full.
    void prune(std::int64_t now_ms) {
        std::erase_if(buckets_, [&](const auto& entry) {
            Bucket refilled = entry.second;
            refill(refilled, now_ms);
            return refilled.millitokens >= full();
        });
    }

    std::uint32_t per_second_ = 0;
    std::uint32_t burst_ = 0;
    // Addresses are the clients' to choose: keyed, so that none share a
    // bucket of the table by design.
    tarko::enet::KeyedHash hash_ = tarko::enet::KeyedHash::random();
    std::unordered_map<tarko::enet::HostKey, Bucket, tarko::enet::KeyedAddressHash> buckets_;
};

}  // namespace server
