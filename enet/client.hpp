#pragma once
// The connecting side over a real UDP socket: one EnetPeer talking to one
// server address. Test suites and load tools drive it with `receive` (drain
// the socket into the peer) and `service`.

#include <cstdint>
#include <memory>

#include "enet/datagram.hpp"
#include "enet/peer.hpp"
#include "enet/udp_socket.hpp"

namespace tarko::enet {

class EnetClient {
public:
    explicit EnetClient(const EnetPeerConfig& config, EnetClock& clock = steady_clock());

    // Opens a socket connected to `server` and sends the Connect.
    bool connect(const EnetEndpoint& server);
    // Hands every waiting datagram to the peer and delivers what became due
    // (after every few datagrams, so that a long backlog cannot overflow a
    // receive window); returns how many datagrams there were. The command
    // callback runs inside.
    std::size_t receive();
    bool service() { return peer_->service(); }

    EnetPeer& peer() { return *peer_; }
    const std::shared_ptr<EnetPeer>& shared_peer() const { return peer_; }
    UdpSocket& socket() { return *socket_; }

private:
    std::shared_ptr<UdpSocket> socket_ = std::make_shared<UdpSocket>();
    std::shared_ptr<EnetPeer> peer_;
    ParsedDatagram parsed_;
    DatagramBuffer buffer_{};
};

}  // namespace tarko::enet
