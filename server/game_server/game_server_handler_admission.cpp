// Admission to the game server: authentication by token, the game named in
// the client's record, and the unsolicited entry some servers allow.

#include <algorithm>
#include <string>

#include "server/game_server/game_server_handler.hpp"
#include "server/protocol/operation_schemas.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"
#include "server/world/persistent_store.hpp"
#include "server/world/world.hpp"

namespace server {

using tarko::ser::OperationRequestMessage;
using tarko::ser::Value;

// The first configured game server that allows unsolicited clients wins, and the result is an
// empty view when there is none. enter_unsolicited records this address in the games it creates.
std::string_view GameServerHandler::unsolicited_address() const {
    for (const auto& config : server_manager.servers_config()) {
        if (config.type == ServerType::GameServer && config.allow_unsolicited)
            return config.external_address;
    }
    return {};
}

void GameServerHandler::authenticate_client(const OperationRequestMessage& request,
                                            bool encrypted) {
    // The record keeps its token and none is sent back: the game server is
    // the last stop of the client's road.
    const std::uint8_t operation_code = request.operation_code;
    authenticate_and_answer(
        request, encrypted, false,
        [](tarko::ser::OperationResponseMessage& response) {
            response.parameters[param::kPosition] = Value(std::int32_t{0});
        },
        [this, operation_code](bool authenticated) {
            if (authenticated)
                admit_to_recorded_game(operation_code);
        });
}

// The record's location is used up here whatever the outcome: it is copied, resolved to a game and
// then cleared, so the same record cannot admit the client a second time. Requires
// peer->persistent to be set.
bool GameServerHandler::admit_to_recorded_game(std::uint8_t operation_code) {
    PeerPersistent& record = *peer->persistent;
    // The location views the record's storage, which is cleared below.
    const std::string app_id(record.location.app_id);
    const std::string app_version(record.location.app_version);
    const std::string lobby_name(record.location.lobby_name);
    const std::uint8_t lobby_type = record.location.lobby_type;
    const std::string game_id(record.location.game_id);
    const std::string address(record.location.address);

    std::shared_ptr<Game> found;
    // `found` stays null when the record names no game, when the app is unknown, or when
    // create_game returns no game; all three are handled together below.
    if (!game_id.empty()) {
        if (auto app = App::get(server_manager, app_id, app_version)) {
            auto created =
                app->get_lobby(lobby_name, lobby_type)->create_game(game_id, address, true);
            found = std::move(created.game);
        }
    }
    // The location is reset before its storage is cleared, so that its views never point at
    // cleared text. Both wait until the game has been looked up from the copies.
    record.location = GameLocation{};
    record.location_storage.clear();
    record.pending_game.reset();

    if (!found) {
        // A server that allows unsolicited entry keeps such a client: it
        // names its game itself when it enters.
        if (allow_unsolicited) {
            log().info("Client has no game assigned; it may name one when it enters");
            return false;
        }
        log().error("Persistent peer doesn't have valid game assigned! Forcing disconnect.");
        refuse_and_disconnect(operation_code, return_code::kNotInvited,
                              "Not invited to any game server");
        return false;
    }
    // A mirrored game is held in the world's list on behalf of another server, so no client may
    // enter it here.
    if (is_mirrored(*found)) {
        log().error("Peer tried to join an external game! Forcing disconnect.");
        refuse_and_disconnect(operation_code, return_code::kNotInvited, "Not invited to server");
        return false;
    }
    game = std::move(found);
    return true;
}

// The answer is queued before the disconnect is requested; in the other order the client might
// never learn why it was refused.
void GameServerHandler::refuse_and_disconnect(std::uint8_t operation_code, std::int16_t return_code,
                                              std::string_view text) {
    answer(operation_code, return_code, std::string(text));
    disconnect_after_delivery();
}

// Compares the game objects by address, not by id, so a local game that merely shares an id with a
// mirrored one is not taken for it.
bool GameServerHandler::is_mirrored(const Game& candidate) const {
    const auto& mirrored = server_manager.world().mirrored_games;
    return std::any_of(mirrored.begin(), mirrored.end(),
                       [&](const MirroredGame& held) { return held.game.get() == &candidate; });
}

void GameServerHandler::enter_unsolicited(const OperationRequestMessage& request) {
    auto decoded = decode_enter_game(request);
    if (!decoded) {
        send_response(std::move(decoded).error());
        return;
    }
    const EnterGameParameters& parameters = *decoded;
    const auto& app = peer->persistent->app;
    if (!app) {
        log().error("Persistent peer doesn't have valid game assigned! Forcing disconnect.");
        refuse_and_disconnect(request.operation_code, return_code::kNotInvited,
                              "Not invited to any game server");
        return;
    }
    std::shared_ptr<Game> found;
    if (const auto it = app->games.find(std::string(parameters.game_id)); it != app->games.end())
        found = it->second.lock();
    if (!found) {
        if (request.operation_code != operation::kCreateGame &&
            !creates_missing(parameters.join_mode)) {
            answer(request.operation_code, return_code::kGameDoesNotExist, "Game does not exist");
            return;
        }
        auto created =
            app->get_lobby("", 0)->create_game(parameters.game_id, unsolicited_address(), true);
        if (!created.ok()) {
            answer(request.operation_code, created.return_code, std::move(created.message));
            return;
        }
        found = std::move(created.game);
    }
    if (is_mirrored(*found)) {
        log().error("Peer tried to join an external game! Forcing disconnect.");
        refuse_and_disconnect(request.operation_code, return_code::kNotInvited,
                              "Not invited to server");
        return;
    }
    // Admitted as the record's game would have been; a refused entry leaves
    // the client free to try another game.
    game = std::move(found);
    if (!enter_game(request))
        game.reset();
}

}  // namespace server
