#pragma once
// What the server manager needs from the handler of a connected client. The
// role handlers (name, master and game server) derive from it; the manager
// owns them in its handler list, one per connected client of the process.

#include <functional>
#include <memory>

#include "config/config.hpp"
#include "enet/peer.hpp"

namespace server {

class ServerManager;

class ClientHandler {
public:
    virtual ~ClientHandler() = default;

    // Periodic work, about every 251 ms. An exception makes the manager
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
    std::function<std::unique_ptr<ClientHandler>(ServerManager& manager, const ServerConfig& config,
                                                 std::shared_ptr<tarko::enet::EnetPeer> peer)>;

}  // namespace server
