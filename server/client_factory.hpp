#pragma once
// Turns a transport peer that completed its handshake into a client: its
// Peer, its logger, the handler of the listening server's role, and the
// transport callbacks that feed the handler.

#include <memory>

#include "config/config.hpp"
#include "enet/peer.hpp"
#include "server/client_handler.hpp"

namespace server {

class ServerContext;

// The host's client factory: the new handler, with the transport peer's
// callbacks installed; the host adds it to its client registry.
std::unique_ptr<ClientHandler> create_client_handler(ServerContext& manager,
                                                     const ServerConfig& config,
                                                     std::shared_ptr<tarko::enet::EnetPeer> peer);

}  // namespace server
