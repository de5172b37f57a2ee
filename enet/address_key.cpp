#include "enet/address_key.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace tarko::enet {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

std::optional<AddressKey> AddressKey::of(const EnetEndpoint& endpoint) {
    AddressKey key;
    key.port = endpoint.port();
    if (const auto v4 = endpoint.ipv4()) {
        std::memcpy(key.host.data(), kMappedPrefix, sizeof(kMappedPrefix));
        key.host[12] = static_cast<std::uint8_t>(*v4 >> 24);
        key.host[13] = static_cast<std::uint8_t>(*v4 >> 16);
        key.host[14] = static_cast<std::uint8_t>(*v4 >> 8);
        key.host[15] = static_cast<std::uint8_t>(*v4);
        return key;
    }
    if (endpoint.family() != AF_INET6 ||
        endpoint.length < static_cast<std::int32_t>(sizeof(sockaddr_in6)))
        return std::nullopt;
    const auto& v6 = *reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
    std::memcpy(key.host.data(), v6.sin6_addr.s6_addr, key.host.size());
    key.scope = v6.sin6_scope_id;
    return key;
}

bool AddressKey::is_ipv4() const {
    return std::memcmp(host.data(), kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

EnetEndpoint AddressKey::endpoint() const {
    if (is_ipv4()) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        std::memcpy(&v4.sin_addr, host.data() + 12, 4);
        return EnetEndpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_scope_id = scope;
    std::memcpy(v6.sin6_addr.s6_addr, host.data(), host.size());
    return EnetEndpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
}

PrefixKey AddressKey::prefix() const {
    PrefixKey key;
    key.ipv4 = is_ipv4();
    const std::size_t from = key.ipv4 ? 12 : 0;
    const std::size_t count = key.ipv4 ? 3 : 8;
    for (std::size_t i = 0; i < count; ++i)
        key.bits = (key.bits << 8) | host[from + i];
    return key;
}

std::size_t KeyedAddressHash::operator()(const AddressKey& key) const {
    HashInput input;
    input.add(key.host).add(key.port).add(key.scope);
    return static_cast<std::size_t>((*hash)(input.bytes()));
}

std::size_t KeyedAddressHash::operator()(const HostKey& key) const {
    return static_cast<std::size_t>((*hash)(key));
}

std::size_t KeyedAddressHash::operator()(const PrefixKey& key) const {
    HashInput input;
    input.add(static_cast<std::uint32_t>(key.bits >> 32))
        .add(static_cast<std::uint32_t>(key.bits))
        .add(static_cast<std::uint16_t>(key.ipv4 ? 4 : 6));
    return static_cast<std::size_t>((*hash)(input.bytes()));
}

}  // namespace tarko::enet
