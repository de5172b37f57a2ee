#include "client/address.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace tarko::client {

std::optional<HostPort> split_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    unsigned port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
        port == 0 || port > 65535) {
        return std::nullopt;
    }
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        // An IPv6 literal needs its brackets, or the port could not be told apart.
        return std::nullopt;
    }
    return HostPort{std::string(host), static_cast<std::uint16_t>(port)};
}

Resolved resolve(std::string_view text) {
    const auto parts = split_host_port(text);
    if (!parts)
        return {std::nullopt, "'" + std::string(text) + "' is not host:port"};
    if (auto numeric = enet::EnetEndpoint::from_ip(parts->host, parts->port))
        return {numeric, {}};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(parts->host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        return {std::nullopt, "cannot resolve host '" + parts->host + "': " +
                                  (rc != 0 ? ::gai_strerror(rc) : "no address")};
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
    const addrinfo* chosen = found;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            chosen = a;
            break;
        }
    }
    auto endpoint = enet::EnetEndpoint::from_sockaddr(chosen->ai_addr, chosen->ai_addrlen);
    if (endpoint.family() == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&endpoint.address)->sin_port = htons(parts->port);
    } else if (endpoint.family() == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&endpoint.address)->sin6_port = htons(parts->port);
    } else {
        return {std::nullopt, "host '" + parts->host + "' has no IP address"};
    }
    return {endpoint, {}};
}

bool is_loopback(const enet::EnetEndpoint& endpoint) {
    if (const auto v4 = endpoint.ipv4())
        return (*v4 >> 24) == 127;
    if (endpoint.family() != AF_INET6)
        return false;
    const auto& v6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace tarko::client
