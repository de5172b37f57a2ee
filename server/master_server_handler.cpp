/*
 * Starts the statistics clock when a handler is created, passes every operation request unchanged
 * to the base handler and withdraws the lobby registration on destruction.
 */
#include "server/master_server_handler.hpp"

#include "server/game.hpp"
#include "server/lobby.hpp"

namespace server {

MasterServerHandler::MasterServerHandler(ServerManager& manager, std::shared_ptr<Peer> client,
                                         bool unsolicited)
    : HandlerBase(manager, std::move(client), unsolicited),
      last_stats_broadcast(std::chrono::steady_clock::now()) {}

MasterServerHandler::~MasterServerHandler() {
    // Either member may be null, so the listener is removed only when both a lobby and a
    // registration are present.
    if (joined_lobby && lobby_listener)
        joined_lobby->remove_listener(lobby_listener);
}

void MasterServerHandler::HandleOperationRequest(const tarko::ser::OperationRequestMessage& request,
                                                 bool encrypted,
                                                 const tarko::enet::EnetCommandHeader& header) {
    HandlerBase::HandleOperationRequest(request, encrypted, header);
}

}  // namespace server
