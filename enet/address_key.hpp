#pragma once
// A remote address in a compact, comparable form, for tables that must stay
// small with tens of thousands of entries: the IPv6 address (an IPv4 address
// as ::ffff:a.b.c.d, so both forms of one client are one key), the port and
// the IPv6 scope. Also the host alone and its network prefix (a /24 for
// IPv4, a /64 for IPv6): the scopes within which the transport bounds what
// one source may hold.

#include <array>
#include <cstdint>
#include <optional>

#include "enet/endpoint.hpp"
#include "enet/keyed_hash.hpp"

namespace tarko::enet {

using HostKey = std::array<std::uint8_t, 16>;

// The /24 of an IPv4 host or the /64 of an IPv6 host; the flag keeps the two
// families apart.
struct PrefixKey {
    std::uint64_t bits = 0;
    bool ipv4 = false;
    bool operator==(const PrefixKey&) const = default;
};

struct AddressKey {
    HostKey host{};
    std::uint16_t port = 0;
    std::uint32_t scope = 0;

    // Nothing for an endpoint that is neither IPv4 nor IPv6.
    static std::optional<AddressKey> of(const EnetEndpoint& endpoint);
    // The endpoint to send to: the IPv4 form for IPv4 hosts.
    EnetEndpoint endpoint() const;
    bool is_ipv4() const;
    PrefixKey prefix() const;

    bool operator==(const AddressKey&) const = default;
};

// Hashes for tables whose keys an attacker chooses (forged source
// addresses): keyed, so that no one can pick keys that share a bucket.
struct KeyedAddressHash {
    const KeyedHash* hash = nullptr;
    std::size_t operator()(const AddressKey& key) const;
    std::size_t operator()(const HostKey& key) const;
    std::size_t operator()(const PrefixKey& key) const;
};

}  // namespace tarko::enet
