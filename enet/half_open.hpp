#pragma once
// The connections of one port that have asked (a Connect) but not yet shown
// that their address receives what the server sends. They are kept small
// (no peer, no buffers: about 150 bytes each) and bounded: per port, per
// source host and per network prefix, with the oldest in the narrowest full
// scope making room for a new one, so that a flood of forged Connects
// displaces itself instead of locking honest clients out. An entry lives at
// most the half-open time-out. Every operation is O(1) (expected, for the
// hash lookups), whatever the number of entries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "enet/address_key.hpp"
#include "enet/keyed_hash.hpp"

namespace tarko::enet {

struct HalfOpenLimits {
    std::uint32_t per_port = 32768;
    std::uint32_t per_host = 1024;
    std::uint32_t per_prefix = 8192;
    std::uint32_t timeout_ms = 3000;
};

// Which bound made room for a new entry.
enum class EvictionScope : std::uint8_t { Host, Prefix, Port };

// At most this many VerifyConnects go to one half-open connection.
inline constexpr std::size_t kMaxVerifySendings = 4;

struct HalfOpen {
    AddressKey address;
    std::uint32_t challenge = 0;
    std::uint16_t peer_id = 0;
    std::uint16_t mtu = 0;
    std::uint8_t channel_count = 0;
    std::uint8_t sendings = 0;
    // The client's Connect, for its acknowledgement once the connection is
    // complete: its sequence number, reserved byte and its datagram's sent
    // time.
    std::uint32_t connect_seq = 0;
    std::uint8_t connect_reserved = 0;
    std::uint32_t connect_sent_time = 0;
    std::uint32_t created_ms = 0;
    // Of each VerifyConnect sent: the sent time its datagram carried, and
    // the clock when it left.
    std::array<std::uint32_t, kMaxVerifySendings> stamps{};
    std::array<std::uint32_t, kMaxVerifySendings> sent_at{};
    // Bytes received from and sent to the address, for the amplification
    // bound.
    std::uint32_t bytes_in = 0;
    std::uint32_t bytes_out = 0;
};

class HalfOpenTable {
public:
    // `hash` places the attacker-chosen addresses in the lookup tables; it
    // must outlive the table.
    HalfOpenTable(const KeyedHash& hash, HalfOpenLimits limits);

    const HalfOpenLimits& limits() const { return limits_; }
    void set_limits(const HalfOpenLimits& limits) { limits_ = limits; }
    std::size_t size() const { return by_address_.size(); }
    bool empty() const { return by_address_.empty(); }

    // The entry of `address`, or null. Valid until the next change.
    HalfOpen* find(const AddressKey& address);

    // Makes room for an entry of `address` within the host, prefix and port
    // limits, oldest first; `evicted(const HalfOpen&, EvictionScope)` is
    // told about each entry removed.
    template <class Evicted>
    void make_room(const AddressKey& address, Evicted&& evicted);
    // Adds an entry (`entry.address` must have none); make_room first.
    HalfOpen& add(const HalfOpen& entry);
    // Removes the oldest entry into `out`; false when there is none.
    bool take_oldest(HalfOpen& out);
    // Removes the entry of `address`, if any, into `out`.
    bool take(const AddressKey& address, HalfOpen& out);
    // Removes, oldest first, the entries created `timeout_ms` or more before
    // `now_ms`, telling `expired(const HalfOpen&)` about each.
    template <class Expired>
    void expire(std::uint32_t now_ms, Expired&& expired);
    // When the oldest entry times out, if there is one.
    bool next_expiry(std::uint32_t& due_ms) const;

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;

    // A doubly linked list through the slots, oldest first.
    struct Links {
        std::uint32_t prev = kNone;
        std::uint32_t next = kNone;
    };
    struct Slot {
        HalfOpen entry;
        Links all;
        Links host;
        Links prefix;
    };
    struct List {
        std::uint32_t head = kNone;
        std::uint32_t tail = kNone;
        std::uint32_t count = 0;
    };
    template <Links Slot::*Member>
    void push_back(List& list, std::uint32_t index);
    template <Links Slot::*Member>
    void unlink(List& list, std::uint32_t index);
    void remove(std::uint32_t index, HalfOpen& out);
    std::uint32_t count_of_host(const HostKey& host) const;
    std::uint32_t count_of_prefix(const PrefixKey& prefix) const;

    HalfOpenLimits limits_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    List all_;
    std::unordered_map<AddressKey, std::uint32_t, KeyedAddressHash> by_address_;
    std::unordered_map<HostKey, List, KeyedAddressHash> hosts_;
    std::unordered_map<PrefixKey, List, KeyedAddressHash> prefixes_;
};

template <class Evicted>
void HalfOpenTable::make_room(const AddressKey& address, Evicted&& evicted) {
    HalfOpen removed;
    const auto evict_head = [&](std::uint32_t head, EvictionScope scope) {
        remove(head, removed);
        evicted(removed, scope);
    };
    const HostKey& host = address.host;
    while (limits_.per_host != 0 && count_of_host(host) >= limits_.per_host)
        evict_head(hosts_.find(host)->second.head, EvictionScope::Host);
    const PrefixKey prefix = address.prefix();
    while (limits_.per_prefix != 0 && count_of_prefix(prefix) >= limits_.per_prefix)
        evict_head(prefixes_.find(prefix)->second.head, EvictionScope::Prefix);
    while (all_.count > 0 && all_.count >= limits_.per_port)
        evict_head(all_.head, EvictionScope::Port);
}

template <class Expired>
void HalfOpenTable::expire(std::uint32_t now_ms, Expired&& expired) {
    HalfOpen removed;
    while (all_.head != kNone &&
           now_ms - slots_[all_.head].entry.created_ms >= limits_.timeout_ms) {
        remove(all_.head, removed);
        expired(removed);
    }
}

}  // namespace tarko::enet
