#pragma once
// A connected client: its transport peer, its serialisation protocol, its
// logger and, once authenticated, its persistent record. Shared by its
// handler and by the game it plays in.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <spdlog/logger.h>

#include "enet/peer.hpp"
#include "ser/protocol.hpp"
#include "server/world/peer_persistent.hpp"

namespace server {

// Transport protocols a client may say it uses.
inline constexpr std::uint8_t kTransportUdp = 0;
inline constexpr std::uint8_t kTransportTcp = 1;
inline constexpr std::uint8_t kTransportWebSocket = 2;

// "UDP", "TCP", "WebSocket"; empty for any other value.
std::string_view transport_protocol_name(std::uint8_t protocol);

class Peer {
public:
    Peer() = default;
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer();

    bool authenticated() const { return persistent != nullptr; }

    std::unique_ptr<tarko::ser::IProtocol> protocol;
    std::shared_ptr<tarko::enet::EnetPeer> enet_peer;
    std::shared_ptr<spdlog::logger> logger;
    std::unique_ptr<PeerPersistent> persistent;
    std::uint8_t transport_protocol = kTransportUdp;
    // Set by the game server while this client plays an actor: another
    // connection of the same player is taking the actor over.
    std::function<void()> on_taken_over;
};

}  // namespace server
