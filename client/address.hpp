#pragma once
// Server addresses as texts: "host:port" or "[v6]:port", as a game is given
// its name server and as the servers name each other in their answers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enet/endpoint.hpp"

namespace tarko::client {

struct HostPort {
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
};

// Splits "host:port" / "[v6]:port"; nothing when there is no host, no port,
// or a port outside 1..65535.
std::optional<HostPort> split_host_port(std::string_view text);

struct Resolved {
    std::optional<enet::EnetEndpoint> endpoint;
    std::string error;  // why there is none
};

// The endpoint of `text`. A numeric address is converted at once; a host
// name goes to the system resolver, which may block until it answers. The
// first address the resolver gives is used (IPv4 before IPv6 when it gives
// both, as the servers announce IPv4 addresses).
Resolved resolve(std::string_view text);

// True for 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104.
bool is_loopback(const enet::EnetEndpoint& endpoint);

}  // namespace tarko::client
