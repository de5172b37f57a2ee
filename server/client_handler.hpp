#pragma once
// A connected client as the process hosting it sees it: the handler of one
// client, owned by the host's client registry. The role handlers (name,
// master and game server) derive from it through HandlerBase.

#include <functional>
#include <memory>

#include "config/config.hpp"

namespace tarko::enet {
class EnetPeer;
}

namespace server {

class Peer;
class ServerContext;

class ClientHandler {
public:
    virtual ~ClientHandler() = default;

    // The role of the server the client connected to; fixed for the
    // handler's lifetime.
    virtual ServerType role() const = 0;
    // The client served; null for a handler that serves none.
    virtual const Peer* client() const = 0;

    // Periodic work, about every 251 ms. An exception makes the host
    // disconnect this client.
    virtual void slow_update() = 0;
    // Asks the transport to disconnect the client; a no-op when it is
    // disconnected or disconnecting already.
    virtual void disconnect_peer() = 0;
};

// Creates the handler for a transport peer that just completed its handshake
// on the server configured by `config`. An empty result leaves the peer
// connected without a handler.
using ClientFactory =
    std::function<std::unique_ptr<ClientHandler>(ServerContext& context, const ServerConfig& config,
                                                 std::shared_ptr<tarko::enet::EnetPeer> peer)>;

}  // namespace server
