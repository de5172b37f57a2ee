/*
 * Holds a socket address of either family and gives the plain and mapped forms of an IPv4 address
 * one identity. Equality and ordering both ask ipv4() first and fall back to length and raw bytes
 * only when neither side has an IPv4 address, so they agree on which endpoints are the same. The
 * accessors check family and length before reading family-specific fields; an empty endpoint
 * therefore has port 0, no IPv4 address and the text "<endpoint>".
 */
#include "enet/endpoint.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "fmt/format.h"

namespace tarko::enet {
namespace {

const sockaddr_in& as_v4(const EnetEndpoint& e) {
    return *reinterpret_cast<const sockaddr_in*>(&e.address);
}

const sockaddr_in6& as_v6(const EnetEndpoint& e) {
    return *reinterpret_cast<const sockaddr_in6*>(&e.address);
}

}  // namespace

EnetEndpoint EnetEndpoint::from_sockaddr(const sockaddr* addr, socklen_t len) {
    EnetEndpoint e;
    // Input longer than the storage is cut, and length records the bytes actually kept.
    const auto n = std::min<std::size_t>(len, sizeof(e.address));
    std::memcpy(&e.address, addr, n);
    e.length = static_cast<std::int32_t>(n);
    return e;
}

std::optional<EnetEndpoint> EnetEndpoint::from_ip(std::string_view ip, std::uint16_t port) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(ip);
    sockaddr_in v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        return from_sockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        return from_sockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
    }
    return std::nullopt;
}

std::uint16_t EnetEndpoint::port() const {
    if (family() == AF_INET && length >= static_cast<std::int32_t>(sizeof(sockaddr_in))) {
        return ntohs(as_v4(*this).sin_port);
    }
    if (family() == AF_INET6 && length >= static_cast<std::int32_t>(sizeof(sockaddr_in6))) {
        return ntohs(as_v6(*this).sin6_port);
    }
    return 0;
}

std::optional<std::uint32_t> EnetEndpoint::ipv4() const {
    if (family() == AF_INET && length >= static_cast<std::int32_t>(sizeof(sockaddr_in))) {
        return ntohl(as_v4(*this).sin_addr.s_addr);
    }
    if (family() == AF_INET6 && length >= static_cast<std::int32_t>(sizeof(sockaddr_in6))) {
        const auto& a = as_v6(*this).sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            std::uint32_t v = 0;
            std::memcpy(&v, a.s6_addr + 12, 4);
            return ntohl(v);
        }
    }
    return std::nullopt;
}

EnetEndpoint EnetEndpoint::to_mapped_ipv6() const {
    if (family() != AF_INET)
        return *this;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    // Both ports are in network order, so this one is copied without swapping.
    v6.sin6_port = as_v4(*this).sin_port;
    // Bytes 0 to 9 are already zero; with these two at 0xFF and the IPv4 address in bytes 12 to
    // 15, the result is ::ffff:a.b.c.d.
    v6.sin6_addr.s6_addr[10] = 0xFF;
    v6.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(v6.sin6_addr.s6_addr + 12, &as_v4(*this).sin_addr, 4);
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
}

bool operator==(const EnetEndpoint& a, const EnetEndpoint& b) {
    const auto a4 = a.ipv4();
    const auto b4 = b.ipv4();
    if (a4 && b4)
        return *a4 == *b4 && a.port() == b.port();
    // Only one side has an IPv4 address here, so the two cannot be the same endpoint.
    if (a4 || b4)
        return false;
    return a.length == b.length &&
           std::memcmp(&a.address, &b.address, static_cast<std::size_t>(std::max(a.length, 0))) ==
               0;
}

std::strong_ordering operator<=>(const EnetEndpoint& a, const EnetEndpoint& b) {
    const auto a4 = a.ipv4();
    const auto b4 = b.ipv4();
    if (a4 && b4) {
        if (auto c = *a4 <=> *b4; c != 0)
            return c;
        return a.port() <=> b.port();
    }
    // Putting every IPv4 endpoint before all others keeps the order consistent, since the two
    // groups are compared by different keys.
    if (a4)
        return std::strong_ordering::less;
    if (b4)
        return std::strong_ordering::greater;
    if (auto c = a.length <=> b.length; c != 0)
        return c;
    const int c =
        std::memcmp(&a.address, &b.address, static_cast<std::size_t>(std::max(a.length, 0)));
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::string endpoint_text(const EnetEndpoint& endpoint) {
    char text[INET6_ADDRSTRLEN] = {};
    if (endpoint.family() == AF_INET &&
        endpoint.length >= static_cast<std::int32_t>(sizeof(sockaddr_in))) {
        inet_ntop(AF_INET, &as_v4(endpoint).sin_addr, text, sizeof(text));
        return fmt::format("{}:{}", text, endpoint.port());
    }
    if (endpoint.family() == AF_INET6 &&
        endpoint.length >= static_cast<std::int32_t>(sizeof(sockaddr_in6))) {
        inet_ntop(AF_INET6, &as_v6(endpoint).sin6_addr, text, sizeof(text));
        std::string_view address(text);
        // A mapped address prints as ::ffff:1.2.3.4. Without these seven characters it has no
        // colon left, so it gets no brackets below and reads like its plain form.
        if (address.starts_with("::ffff:"))
            address.remove_prefix(7);
        if (address.find(':') != std::string_view::npos) {
            return fmt::format("[{}]:{}", address, endpoint.port());
        }
        return fmt::format("{}:{}", address, endpoint.port());
    }
    return "<endpoint>";
}

}  // namespace tarko::enet
