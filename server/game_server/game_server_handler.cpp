#include "server/game_server/game_server_handler.hpp"

#include <utility>

#include "server/game_server/inactive_actors.hpp"
#include "server/game_server/room_events.hpp"
#include "server/protocol/operation_response.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/event_cache.hpp"
#include "server/world/event_relay.hpp"
#include "server/world/game.hpp"

namespace server {

using tarko::ser::OperationRequestMessage;
using tarko::ser::Value;

namespace op = operation;

namespace {
// Games with any of these flags drop a departing actor's cached events before
// it is removed.
constexpr std::uint8_t kDropCacheOnLeaveFlags = 0xF1;
}  // namespace

GameServerHandler::~GameServerHandler() {
    peer->on_taken_over = nullptr;
    actor = nullptr;
    if (auto left = std::move(game))
        left->remove_peer(*peer);
}

void GameServerHandler::HandleOperationRequest(const OperationRequestMessage& request,
                                               bool encrypted,
                                               const tarko::enet::EnetCommandHeader& header) {
    const std::uint8_t code = request.operation_code;
    if (!peer->persistent) {
        // Any other operation, or authentication on another channel, falls through to the base
        // class at the end.
        if (header.channel == 0 && (code == op::kAuthenticate || code == op::kAuthenticateOnce)) {
            authenticate_client(request, encrypted);
            return;
        }
    } else if (!game) {
        // Without an admitted game only a server that takes unsolicited
        // clients knows these: such a client names its game when it enters.
        if (allow_unsolicited && code == op::kRaiseEvent) {
            // Events are accepted on any channel, so the refusal goes back on the one the request
            // used.
            answer(code, return_code::kNotAllowed, "Must join first", header.channel);
            return;
        }
        if (allow_unsolicited && header.channel == 0) {
            if (code == op::kJoinGame || code == op::kCreateGame) {
                enter_unsolicited(request);
                return;
            }
            if (code == op::kSetProperties) {
                answer(code, return_code::kNotAllowed, "Must join first");
                return;
            }
        }
    } else if (code == op::kRaiseEvent) {
        // Comes before the channel test because events may use any channel; the operations below
        // count only on channel 0.
        raise_event(request, header);
        return;
    } else if (header.channel == 0) {
        switch (code) {
            case op::kJoinGame:
            case op::kCreateGame:
                enter_game(request);
                return;
            case op::kChangeGroups:
                change_interest_groups(request);
                return;
            case op::kSetProperties:
                set_properties(request);
                return;
            case op::kLeave:
                leave(request);
                return;
            default:
                break;
        }
    }
    HandlerBase::HandleOperationRequest(request, encrypted, header);
}

void GameServerHandler::answer(std::uint8_t operation_code, std::int16_t return_code,
                               std::optional<std::string> text, std::uint8_t channel) {
    send_message(
        tarko::ser::MessageEnvelope{
            operation_response(operation_code, return_code, std::move(text)), false},
        {channel, tarko::enet::DeliveryMode::Reliable});
}

void GameServerHandler::leave(const OperationRequestMessage& request) {
    answer(request.operation_code, return_code::kOk);
    // The actor goes now, so that the others hear of it at once and nothing
    // the client still sends reaches the room; the connection ends once the
    // answer is delivered. A client that says it will be back keeps its
    // seat where the game keeps seats.
    leave_game(request.parameters.find_parameter(param::kIsInactive) == Value(true));
    disconnect_after_delivery();
}

void GameServerHandler::on_disconnect() {
    // Gone without a leave: the seat is kept where the game keeps seats.
    leave_game(true);
    HandlerBase::on_disconnect();
}

void GameServerHandler::play(Actor& played) {
    actor = &played;
    peer->on_taken_over = [this, alive = std::weak_ptr<bool>(alive_)] {
        if (!alive.expired())
            taken_over();
    };
}

void GameServerHandler::taken_over() {
    log().info("Another connection of this player took over its actor; disconnecting");
    peer->on_taken_over = nullptr;
    actor = nullptr;
    game.reset();
    disconnect_peer();
}

void GameServerHandler::leave_game(bool keep_seat) {
    peer->on_taken_over = nullptr;
    const auto room = std::move(game);
    Actor* const leaving = std::exchange(actor, nullptr);
    if (!room || leaving == nullptr)
        return;
    const std::int32_t number = leaving->actor_id;
    if (keep_seat && room->player_ttl != 0) {
        log().info("Keeping the seat of actor {} in game '{}' for its player", number, room->id);
        const auto new_master =
            room->deactivate(*leaving, server_manager.elapsed_ms(),
                             server_manager.missed_events_limit(),
                             server_manager.missed_bytes_limit());
        schedule_seat_expiry(*room, *leaving);
        if ((room->flags & game_flags::kSuppressRoomEvents) == 0)
            broadcast_event(*room, leave_event(*room, number, new_master, true));
        return;
    }
    if ((room->flags & kDropCacheOnLeaveFlags) != 0)
        remove_events_of(room->event_cache, number);
    log().info("Removing peer from game...");
    const std::int32_t master_before = room->master_client_id;
    if (!room->remove_peer(*peer))
        log().warn("Failed to remove peer from game");
    if ((room->flags & game_flags::kSuppressRoomEvents) != 0)
        return;
    std::optional<std::int32_t> new_master;
    if (number == master_before)
        new_master = room->master_client_id;
    broadcast_event(*room, leave_event(*room, number, new_master));
}

}  // namespace server
