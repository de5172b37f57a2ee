#include "server/master_server/master_server_handler.hpp"

#include <optional>
#include <string>
#include <utility>

#include "server/master_server/find_friends.hpp"
#include "server/master_server/statistics.hpp"
#include "server/protocol/operation_response.hpp"
#include "server/protocol/operation_schemas.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"

namespace server {

using tarko::enet::DeliveryMode;
using tarko::enet::SendOptions;
using tarko::ser::EventMessage;
using tarko::ser::MessageEnvelope;
using tarko::ser::OperationRequestMessage;
using tarko::ser::OperationResponseMessage;
using tarko::ser::Value;

namespace {

// The returned view points into lobby.name, so it must not outlive the lobby.
std::string_view lobby_log_name(const Lobby& lobby) {
    return lobby.name.empty() ? std::string_view("(unnamed)") : std::string_view(lobby.name);
}

}  // namespace

// Starting the clock at construction makes the first statistics broadcast wait a full interval.
MasterServerHandler::MasterServerHandler(ServerContext& manager, std::shared_ptr<Peer> client,
                                         bool unsolicited)
    : HandlerBase(manager, std::move(client), unsolicited),
      last_statistics_ms_(manager.elapsed_ms()) {}

// The listener callbacks capture a bare `this`, so they have to be detached before the members go.
MasterServerHandler::~MasterServerHandler() {
    unsubscribe();
}

void MasterServerHandler::HandleOperationRequest(const OperationRequestMessage& request,
                                                 bool encrypted,
                                                 const tarko::enet::EnetCommandHeader& header) {
    if (header.channel != 0) {
        HandlerBase::HandleOperationRequest(request, encrypted, header);
        return;
    }
    // Without a record only the two authenticate codes are handled here. Once the record exists,
    // those codes have no case in the switch below and fall through to the base handler.
    if (!peer->persistent) {
        if (request.operation_code == operation::kAuthenticate ||
            request.operation_code == operation::kAuthenticateOnce)
            authenticate_client(request, encrypted);
        else
            HandlerBase::HandleOperationRequest(request, encrypted, header);
        return;
    }
    switch (request.operation_code) {
        case operation::kSqlGameList:
            sql_game_list(request);
            return;
        case operation::kLobbyStatistics:
            lobby_statistics(request);
            return;
        case operation::kFindFriends:
            find_friends(request);
            return;
        case operation::kJoinRandomGame:
            join_random_game(request);
            return;
        case operation::kJoinGame:
            join_game(request);
            return;
        case operation::kCreateGame:
            create_game(request);
            return;
        case operation::kLeaveLobby:
            leave_lobby(request);
            return;
        case operation::kJoinLobby:
            join_lobby(request);
            return;
        default:
            HandlerBase::HandleOperationRequest(request, encrypted, header);
            return;
    }
}

void MasterServerHandler::authenticate_client(const OperationRequestMessage& request,
                                              bool encrypted) {
    const auto extras = decode_master_auth_extras(request);
    if (!extras) {
        send_response(extras.error(), encrypted);
        return;
    }
    const bool send_lobby_stats = extras->send_lobby_stats.value_or(true);
    authenticate_and_answer(
        request, encrypted, true,
        [](OperationResponseMessage& response) {
            response.parameters[param::kPosition] = Value(std::int32_t{0});
        },
        [this, send_lobby_stats](bool authenticated) {
            if (!authenticated)
                return;
            // A record coming back from a game server starts over here.
            PeerPersistent& record = *peer->persistent;
            record.location = GameLocation{};
            record.location_storage.clear();
            record.pending_game.reset();
            if (send_lobby_stats)
                send_lobby_statistics_event();
        });
}

std::shared_ptr<Lobby> MasterServerHandler::select_lobby(const OperationRequestMessage& request) {
    const auto selection = decode_lobby_selection(request);
    if (!selection) {
        send_response(selection.error());
        return nullptr;
    }
    // An empty name means the joined lobby, whatever type the request gives. Without a joined
    // lobby the empty name is looked up in the application like any other.
    if (selection->lobby_name.empty() && joined_lobby_)
        return joined_lobby_;
    return peer->persistent->app->get_lobby(selection->lobby_name, selection->lobby_type);
}

// The pointer is taken by value on purpose: when a client rejoins its current lobby, unsubscribe()
// drops joined_lobby_, and this copy still holds the lobby.
void MasterServerHandler::subscribe(std::shared_ptr<Lobby> lobby) {
    unsubscribe();
    joined_lobby_ = std::move(lobby);
    // Lobbies of other types are joined without a listener, so pending_changes_ stays empty for
    // them and slow_update sends them no list changes.
    if (joined_lobby_->type != 0)
        return;
    LobbyListener listener;
    listener.game_changed = [this](const std::shared_ptr<Game>& game) {
        if (pending_changes_.size() < kMaxPendingChanges)
            pending_changes_.push_back(PendingGameChange{game, {}, false});
    };
    // A removal is queued by id, since the game may no longer exist when the queue is folded. It
    // skips the size check: with 500 entries waiting, a further change is dropped but a removal is
    // still appended.
    listener.game_removed = [this](Game& game) {
        pending_changes_.push_back(PendingGameChange{{}, game.id, true});
    };
    lobby_listener_ = joined_lobby_->add_listener(std::move(listener));
}

void MasterServerHandler::unsubscribe() {
    if (lobby_listener_) {
        // A notification already under way works on a copy of the listener
        // list: emptied callbacks make sure it cannot reach this handler.
        lobby_listener_->game_changed = nullptr;
        lobby_listener_->game_removed = nullptr;
        // The listener must be removed while joined_lobby_ is still set, which is why the lobby is
        // released only after this block.
        if (joined_lobby_)
            joined_lobby_->remove_listener(lobby_listener_);
        lobby_listener_.reset();
    }
    joined_lobby_.reset();
    // Changes of the lobby left behind mean nothing in another one.
    pending_changes_.clear();
}

void MasterServerHandler::join_lobby(const OperationRequestMessage& request) {
    auto lobby = select_lobby(request);
    if (!lobby)
        return;
    // Subscribing before the list is built leaves no gap in which a change could be missed. It
    // also empties the queue, so nothing older than the full list is sent after it.
    subscribe(std::move(lobby));
    log().info("Joined lobby: {}", lobby_log_name(*joined_lobby_));
    send_response(operation_response(request.operation_code));
    send_game_list_event(full_game_list(*joined_lobby_));
}

void MasterServerHandler::leave_lobby(const OperationRequestMessage& request) {
    // Leaving without a joined lobby is answered with kOk and a note, not with an error.
    if (!joined_lobby_) {
        send_response(
            operation_response(request.operation_code, return_code::kOk, "Lobby not joined"));
        return;
    }
    // The name is copied because unsubscribe() may release the last reference to the lobby that
    // the view points into.
    const std::string name(lobby_log_name(*joined_lobby_));
    unsubscribe();
    log().info("Left lobby: {}", name);
    send_response(operation_response(request.operation_code));
}

void MasterServerHandler::lobby_statistics(const OperationRequestMessage& request) {
    const auto filter = decode_lobby_stats_filter(request);
    if (!filter) {
        send_response(filter.error());
        return;
    }
    auto response = operation_response(request.operation_code);
    add_lobby_statistics(*peer->persistent->app, {filter->lobby_name, filter->lobby_type},
                         response.parameters);
    send_response(std::move(response));
}

void MasterServerHandler::find_friends(const OperationRequestMessage& request) {
    const App& app = *peer->persistent->app;
    // The application's setting is checked before decoding, so where the operation is disabled
    // even a malformed request gets kNotAllowed.
    if (!app.settings.allow_find_friends) {
        send_response(operation_response(request.operation_code, return_code::kNotAllowed,
                                         "FindFriends operation is not allowed."));
        return;
    }
    const auto parameters = decode_find_friends(request);
    if (!parameters) {
        send_response(parameters.error());
        return;
    }
    // The qualification is needed: inside this class the plain name finds the member function,
    // which hides the free one.
    auto found =
        server::find_friends(server_manager, app, parameters->user_ids, parameters->options);
    auto response = operation_response(request.operation_code);
    response.parameters[param::kFindFriendsResponseOnlineList] = Value(std::move(found.online));
    response.parameters[param::kFindFriendsResponseRoomIdList] = Value(std::move(found.game_ids));
    send_response(std::move(response));
}

void MasterServerHandler::slow_update() {
    const std::int64_t now = server_manager.elapsed_ms();
    // The comparison is strict: at exactly 5000 ms nothing is sent, at 5001 ms it is. Queued game
    // changes wait for the same moment as the statistics.
    if (now - last_statistics_ms_ <= kStatisticsIntervalMs)
        return;
    send_application_statistics_event();
    if (!pending_changes_.empty()) {
        auto changes = fold_game_changes(pending_changes_);
        pending_changes_.clear();
        send_game_list_event(std::move(changes));
    }
    // The next period counts from the actual send time, so a late update shifts the following ones
    // instead of causing a burst.
    last_statistics_ms_ = now;
}

void MasterServerHandler::send_lobby_statistics_event() {
    EventMessage event;
    event.code = event_code::kLobbyStatistics;
    // The empty scope sets no name and no type, so every live lobby of the application is
    // reported.
    add_lobby_statistics(*peer->persistent->app, {}, event.parameters);
    send_message(MessageEnvelope{std::move(event), false},
                 SendOptions{0, DeliveryMode::Unreliable});
}

void MasterServerHandler::send_application_statistics_event() {
    // Unreliable delivery is enough here, as a lost broadcast is replaced by the next period's
    // complete figures.
    send_message(MessageEnvelope{application_statistics(server_manager), false},
                 SendOptions{0, DeliveryMode::Unreliable});
}

void MasterServerHandler::send_game_list_event(tarko::ser::HashtablePtr games) {
    EventMessage event;
    event.code = event_code::kGameList;
    event.parameters[param::kGameList] = Value(std::move(games));
    // List events after the first carry only differences, so a lost one would leave the client's
    // list wrong; hence reliable delivery.
    send_message(MessageEnvelope{std::move(event), false}, SendOptions{0, DeliveryMode::Reliable});
}

}  // namespace server
