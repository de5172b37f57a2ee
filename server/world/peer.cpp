/*
 * Turns a transport protocol number into its display name and defines the peer's destructor out of
 * line, with the application and game headers included.
 */
#include "server/world/peer.hpp"

#include "server/world/app.hpp"
#include "server/world/game.hpp"

namespace server {

Peer::~Peer() = default;

std::string_view transport_protocol_name(std::uint8_t protocol) {
    switch (protocol) {
        case kTransportUdp:
            return "UDP";
        case kTransportTcp:
            return "TCP";
        case kTransportWebSocket:
            return "WebSocket";
        default:
            return {};
    }
}

}  // namespace server
