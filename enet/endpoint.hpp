#pragma once
// A remote socket address. IPv4 addresses and IPv4-mapped IPv6 addresses
// (::ffff:a.b.c.d) with the same address and port are the same endpoint, so a
// client seen through a dual-stack socket matches its plain IPv4 form.

#include <sys/socket.h>

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarko::enet {

struct EnetEndpoint {
    sockaddr_storage address{};  // 128 bytes, large enough for any family
    std::int32_t length = 0;

    static EnetEndpoint from_sockaddr(const sockaddr* addr, socklen_t len);
    // Parses an IPv4 or IPv6 literal; nothing for anything else.
    static std::optional<EnetEndpoint> from_ip(std::string_view ip, std::uint16_t port);

    const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&address); }
    int family() const { return length > 0 ? address.ss_family : AF_UNSPEC; }
    std::uint16_t port() const;
    // The IPv4 address (host order) of an IPv4 or IPv4-mapped endpoint.
    std::optional<std::uint32_t> ipv4() const;
    // The same address as an IPv4-mapped IPv6 endpoint (unchanged unless IPv4).
    EnetEndpoint to_mapped_ipv6() const;
};

bool operator==(const EnetEndpoint& a, const EnetEndpoint& b);
// IPv4 and IPv4-mapped endpoints first, by (address, port); the others by
// length, then bytewise.
std::strong_ordering operator<=>(const EnetEndpoint& a, const EnetEndpoint& b);

// "a.b.c.d:port", "[v6]:port" or "<endpoint>".
std::string endpoint_text(const EnetEndpoint& endpoint);

}  // namespace tarko::enet
