/*
 * Ends a client's stay in its game both on disconnect and on destruction; leave_game may run twice
 * because the first run moves `game` out.
 */
#include "server/game_server_handler.hpp"

#include "server/game.hpp"

namespace server {

GameServerHandler::~GameServerHandler() {
    leave_game();
}

void GameServerHandler::on_disconnect() {
    HandlerBase::on_disconnect();
    leave_game();
}

void GameServerHandler::leave_game() {
    // Cleared before the removal, which ends the actor's life in the game.
    actor = nullptr;
    if (auto left = std::move(game))
        left->remove_peer(*peer);
}

void GameServerHandler::HandleOperationRequest(const tarko::ser::OperationRequestMessage& request,
                                               bool encrypted,
                                               const tarko::enet::EnetCommandHeader& header) {
    HandlerBase::HandleOperationRequest(request, encrypted, header);
}

}  // namespace server
