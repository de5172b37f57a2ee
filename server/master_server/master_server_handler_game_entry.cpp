// The master server's ways into a game: the game list of an SQL lobby,
// matchmaking, joining by id and creating, each ending with the hand-over of
// the client to the game server that hosts the game.

#include <optional>
#include <string>
#include <utility>

#include "server/master_server/master_server_handler.hpp"
#include "server/master_server/matchmaking.hpp"
#include "server/protocol/operation_response.hpp"
#include "server/protocol/operation_schemas.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"
#include "server/world/persistent_store.hpp"

namespace server {

using tarko::ser::OperationRequestMessage;
using tarko::ser::Value;

// Resolves the id, then the server address, and lets the lobby create the game. On a refusal the
// client has already been answered, so a caller that gets null must just return.
std::shared_ptr<Game> MasterServerHandler::create_on_game_server(Lobby& lobby,
                                                                 std::string_view game_id,
                                                                 std::uint8_t operation) {
    // create_game passes an id it has already resolved, so generation happens here only for the
    // two join operations when their request carries no id.
    const std::string id =
        game_id.empty() ? generated_game_id(peer->persistent->user_id) : std::string(game_id);
    // Throws when no game server is configured; the receive guard then
    // disconnects the client.
    const std::string address = server_manager.server_address(ServerType::GameServer, 0);
    auto created = lobby.create_game(id, address, false);
    if (!created.ok()) {
        send_response(
            operation_response(operation, created.return_code, std::move(created.message)));
        return nullptr;
    }
    // The caller receives a strong reference and has to keep it until send_to_game has stored it
    // in the record.
    return std::move(created.game);
}

void MasterServerHandler::send_to_game(const std::shared_ptr<Game>& game, bool created,
                                       std::uint8_t operation, bool with_game_id) {
    PeerPersistent& record = *peer->persistent;
    const Lobby& lobby = *game->lobby;
    record.assign_location(GameLocation{lobby.app->app_id, lobby.app->app_version, lobby.name,
                                        lobby.type, game->id, game->address});
    // The record names one game: a reservation of an earlier one goes.
    record.pending_game = created ? game : nullptr;

    auto response = operation_response(operation);
    response.parameters[param::kAddress] =
        Value(address_for_transport(server_manager, game->address, peer->transport_protocol));
    response.parameters[param::kToken] = Value(record.token);
    if (with_game_id)
        response.parameters[param::kGameId] = Value(game->id);
    send_response(std::move(response));
}

// An empty vector means the filter ran and matched nothing, while nullopt means it failed and the
// client has been answered. Callers must keep the two apart.
std::optional<std::vector<std::string>> MasterServerHandler::query_sql_lobby(
    Lobby& lobby, std::string_view filter, std::uint8_t operation) {
    auto ids = lobby.sql_query(filter);
    if (!ids) {
        send_response(
            operation_response(operation, return_code::kInvalidOperation, ids.error().message));
        return std::nullopt;
    }
    return std::move(*ids);
}

void MasterServerHandler::sql_game_list(const OperationRequestMessage& request) {
    const auto parameters = decode_sql_game_list(request);
    if (!parameters) {
        send_response(parameters.error());
        return;
    }
    const auto lobby = select_lobby(request);
    if (!lobby)
        return;
    // The type is checked before the filter is run, so query_sql_lobby is reached with SQL lobbies
    // only.
    if (lobby->type != kSqlLobbyType) {
        send_response(operation_response(request.operation_code, return_code::kInvalidOperation,
                                         "Lobby must be SQL lobby type"));
        return;
    }
    const auto ids = query_sql_lobby(*lobby, parameters->sql_filter, request.operation_code);
    if (!ids)
        return;
    auto table = tarko::ser::make_hashtable();
    const auto& games_of_app = lobby->app->games;
    // The query yields ids alone, so each is resolved through the application's table. Ids that
    // are unknown or whose game has gone are skipped: three ids with one expired game give a table
    // of two.
    for (const auto& id : *ids) {
        const auto it = games_of_app.find(id);
        if (it == games_of_app.end())
            continue;
        if (const auto game = it->second.lock())
            (*table)[Value(id)] = Value(game->lobby_properties());
    }
    auto response = operation_response(request.operation_code);
    response.parameters[param::kGameList] = Value(std::move(table));
    send_response(std::move(response));
}

void MasterServerHandler::join_random_game(const OperationRequestMessage& request) {
    const auto parameters = decode_join_random_game(request);
    if (!parameters) {
        send_response(parameters.error());
        return;
    }
    const auto lobby = select_lobby(request);
    if (!lobby)
        return;
    const std::string& user_id = peer->persistent->user_id;

    std::shared_ptr<Game> game;
    if (lobby->type == kSqlLobbyType) {
        const auto ids = query_sql_lobby(*lobby, parameters->sql_filter, request.operation_code);
        if (!ids)
            return;
        game = first_joinable_game(*lobby, *ids, user_id);
    } else {
        const auto seed =
            peer->enet_peer ? static_cast<std::uint32_t>(peer->enet_peer->bytes_out()) : 0U;
        game = pick_random_game(*lobby, parameters->expected_properties.get(), user_id,
                                parameters->matchmaking_mode, seed);
    }

    bool created = false;
    if (!game) {
        if (!creates_missing(parameters->join_mode)) {
            send_response(operation_response(request.operation_code, return_code::kNoMatchingGame,
                                             "No matching game found"));
            return;
        }
        game = create_on_game_server(*lobby, parameters->game_id, request.operation_code);
        if (!game)
            return;
        created = true;
    }
    game->reserve_place(user_id);
    log().info("Matchmaking success. Joining game: {}", game->id);
    send_to_game(game, created, request.operation_code, true);
}

void MasterServerHandler::join_game(const OperationRequestMessage& request) {
    const auto parameters = decode_join_game(request);
    if (!parameters) {
        send_response(parameters.error());
        return;
    }
    const auto lobby = select_lobby(request);
    if (!lobby)
        return;
    const std::string& user_id = peer->persistent->user_id;
    log().info("Finding game: {}", parameters->game_id);

    std::shared_ptr<Game> game;
    bool created = false;
    const auto& games_of_app = lobby->app->games;
    if (const auto it = games_of_app.find(std::string(parameters->game_id));
        it != games_of_app.end()) {
        game = it->second.lock();
        if (!game) {
            send_response(operation_response(request.operation_code, return_code::kGameExpired,
                                             "Game has expired"));
            return;
        }
    } else {
        // A rejoin never creates: the seat it asks for went with the game.
        if (!creates_missing(parameters->join_mode)) {
            send_response(operation_response(request.operation_code, return_code::kGameDoesNotExist,
                                             "Game does not exist"));
            return;
        }
        game = create_on_game_server(*lobby, parameters->game_id, request.operation_code);
        if (!game)
            return;
        created = true;
    }
    // A user whose actor kept its seat goes back to it wherever the game is
    // hosted; a rejoin into a game hosted elsewhere is that game server's to
    // answer (it knows whether the seat is there, or expired).
    const bool rejoining =
        !created && is_rejoin(parameters->join_mode) &&
        (game->holds_seat(user_id) ||
         (parameters->join_mode == join_mode::kRejoinOnly && !game->hosted_here()));
    if (rejoining) {
        log().info("Rejoining game: {}", game->id);
        send_to_game(game, false, request.operation_code, game->id != parameters->game_id);
        return;
    }
    if (!created && parameters->join_mode == join_mode::kRejoinOnly) {
        send_response(operation_response(
            request.operation_code,
            game->expired_lately(user_id) ? return_code::kInactiveActorExpired
                                          : return_code::kNoInactiveActor,
            game->expired_lately(user_id) ? "The inactive actor of this user has expired"
                                          : "No inactive actor of this user in the game"));
        return;
    }
    if (!created) {
        if (const auto admission = game->can_join(user_id); !admission.ok()) {
            send_response(operation_response(request.operation_code, admission.return_code,
                                             std::string(admission.message)));
            return;
        }
    }
    game->reserve_place(user_id);
    log().info("Joining {} game: {}", created ? "newly created" : "existing", game->id);
    send_to_game(game, created, request.operation_code, game->id != parameters->game_id);
}

void MasterServerHandler::create_game(const OperationRequestMessage& request) {
    const auto parameters = decode_create_game(request);
    if (!parameters) {
        send_response(parameters.error());
        return;
    }
    const auto lobby = select_lobby(request);
    if (!lobby)
        return;
    // The id is settled before the lookup so that a generated one is checked for collisions as
    // well.
    const std::string id = parameters->game_id.empty()
                               ? generated_game_id(peer->persistent->user_id)
                               : std::string(parameters->game_id);
    const auto& games_of_app = lobby->app->games;
    // Only a live game blocks its id. An entry whose game has expired is passed over here, unlike
    // in join_game, where it ends the request.
    if (const auto it = games_of_app.find(id); it != games_of_app.end() && !it->second.expired()) {
        send_response(operation_response(request.operation_code, return_code::kGameIdExists,
                                         "Game ID already exists"));
        return;
    }
    log().info("Creating game: {}", id);
    const auto game = create_on_game_server(*lobby, id, request.operation_code);
    if (!game)
        return;
    log().info("Joining newly created game: {}", game->id);
    send_to_game(game, true, request.operation_code, true);
}

}  // namespace server
