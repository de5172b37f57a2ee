// Entering the admitted game: the first client opens it with its options,
// later ones pass the admission check; everybody learns of the newcomer and
// the newcomer gets the game's state and its event cache.

#include <memory>
#include <string>

#include "server/game_server/actor_properties.hpp"
#include "server/game_server/game_server_handler.hpp"
#include "server/game_server/room_events.hpp"
#include "server/protocol/operation_schemas.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/event_relay.hpp"
#include "server/world/game.hpp"

namespace server {

using tarko::ser::Hashtable;
using tarko::ser::OperationRequestMessage;
using tarko::ser::OperationResponseMessage;
using tarko::ser::Value;

namespace {

GameOptions options_of(const EnterGameParameters& parameters) {
    return GameOptions{parameters.player_ttl,           parameters.empty_room_ttl,
                       parameters.game_flags,           parameters.check_user_on_join,
                       parameters.suppress_room_events, parameters.publish_user_id};
}

// Maps each actor number to a copy of that actor's properties, so the table is a snapshot that
// later changes do not reach.
tarko::ser::HashtablePtr actor_properties_table(const Game& game) {
    auto table = tarko::ser::make_hashtable();
    for (const auto& present : game.actors)
        (*table)[Value(present.actor_id)] = Value(std::make_shared<Hashtable>(present.props));
    return table;
}

}  // namespace

bool GameServerHandler::enter_game(const OperationRequestMessage& request) {
    if (joined()) {
        answer(request.operation_code, return_code::kNotAllowed, "Must join first");
        return false;
    }
    auto decoded = decode_enter_game(request);
    if (!decoded) {
        send_response(std::move(decoded).error());
        return false;
    }
    const EnterGameParameters& parameters = *decoded;
    if (parameters.game_id != game->id) {
        answer(request.operation_code, return_code::kGameDoesNotExist,
               "Token not valid for this Game ID");
        return false;
    }
    const std::string& user_id = peer->persistent->user_id;
    if (is_rejoin(parameters.join_mode)) {
        if (Actor* seat = game->seat_of(user_id))
            return rejoin(request, *seat);
        if (parameters.join_mode == join_mode::kRejoinOnly) {
            if (game->expired_lately(user_id))
                answer(request.operation_code, return_code::kInactiveActorExpired,
                       "The inactive actor of this user has expired");
            else
                answer(request.operation_code, return_code::kNoInactiveActor,
                       "No inactive actor of this user in the game");
            return false;
        }
        // A rejoin-or-join joins as usual, but never opens a game.
        if (!game->exists) {
            answer(request.operation_code, return_code::kGameDoesNotExist, "Game does not exist");
            return false;
        }
    }
    const bool opening = game->actors.empty();
    if (opening) {
        // One line per plugin named: rate-limited, a request may name many.
        for (const auto& plugin : parameters.plugins)
            log_bad_input(spdlog::level::warn,
                          "Attempting to load game plugin when plugins are disabled: {}", plugin);
        game->open(options_of(parameters));
    } else if (const auto check = game->can_join(user_id); !check.ok()) {
        answer(request.operation_code, check.return_code, std::string(check.message));
        return false;
    }

    auto present_properties = actor_properties_table(*game);
    Actor* created = game->make_actor(peer);
    if (created == nullptr) {
        log().error("Game peer could not be created. Connection must terminate now.");
        disconnect_after_delivery();
        return false;
    }
    // Before anyone hears of the newcomer, so that properties the tables
    // refuse (too many keys in one bucket) refuse the entry as a whole.
    const bool properties_stored =
        apply_actor_properties(*game, *created, parameters.actor_properties.get()) &&
        (!opening || game->set_properties(parameters.game_properties.get()));
    if (!properties_stored) {
        game->unmake_actor(*created);
        refuse_crowded_properties(request.operation_code);
        return false;
    }
    play(*created);
    game->seat(*actor);

    log().info("Successfully joined game: {}", game->id);
    send_response(entry_answer(request.operation_code, std::move(present_properties)));
    if ((game->flags & game_flags::kSuppressRoomEvents) == 0)
        broadcast_event(*game, join_event(*game, *actor));
    flood_event_cache();
    return true;
}

void GameServerHandler::flood_event_cache(std::optional<std::uint64_t> cache_end) {
    flood_ = begin_flood(*game);
    if (cache_end)
        flood_->end = *cache_end;
    continue_flood();
    if (flood_ || (actor && actor->catching_up))
        peer->enet_peer->set_refill_callback([this] { continue_flood(); });
}

// Called from the transport's service while the flood or a rejoiner's catch
// up is under way; the handler clears the callback before it goes.
void GameServerHandler::continue_flood() {
    if (game && actor) {
        if (flood_ && !server::continue_flood(*game, *actor, *flood_))
            return;
        flood_.reset();
        if (actor->catching_up && !continue_catch_up(*actor))
            return;
        actor->catching_up.reset();
    }
    flood_.reset();
    if (peer->enet_peer)
        peer->enet_peer->set_refill_callback(nullptr);
}

bool GameServerHandler::rejoin(const OperationRequestMessage& request, Actor& seat) {
    auto others = tarko::ser::make_hashtable();
    for (const auto& present : game->actors) {
        if (&present != &seat)
            (*others)[Value(present.actor_id)] = Value(std::make_shared<Hashtable>(present.props));
    }
    const bool was_active = seat.active();
    MissedEvents missed(0, 0);
    std::optional<std::uint64_t> cache_end;
    if (was_active) {
        // The player's old connection is still open (a network change): it
        // loses the actor, and the room hears nothing of the change. What it
        // did not acknowledge reaches the new one after the cache.
        std::vector<Event> unacknowledged = take_unacknowledged(seat);
        if (const auto old = seat.peer.lock(); old && old->on_taken_over)
            old->on_taken_over();
        game->take_over(seat, peer);
        if (!unacknowledged.empty()) {
            MissedEvents pending(server_manager.missed_events_limit(),
                                 server_manager.missed_bytes_limit());
            for (const Event& event : unacknowledged)
                pending.keep(event, backlog_bytes(event));
            if (seat.catching_up)
                pending.keep_all(std::move(*seat.catching_up));
            seat.catching_up = std::move(pending);
        }
        log().info("Took over actor {} in game '{}' from another connection", seat.actor_id,
                   game->id);
    } else {
        cache_end = seat.inactive->cache_end;
        missed = game->reactivate(seat, peer);
        log().info("Rejoined game '{}' as actor {}", game->id, seat.actor_id);
    }
    play(seat);

    auto response = entry_answer(request.operation_code, std::move(others));
    if (missed.dropped() > 0)
        response.parameters[param::kMissedEventsDropped] =
            Value(static_cast<std::int32_t>(missed.dropped()));
    send_response(std::move(response));
    if (!was_active && (game->flags & game_flags::kSuppressRoomEvents) == 0)
        broadcast_event(*game, join_event(*game, seat));
    if (!was_active) {
        // The cache as it was when the player went, then what it missed:
        // the events cached since are among those, and events raised from
        // now on wait behind them.
        seat.catching_up = std::move(missed);
    }
    flood_event_cache(cache_end);
    return true;
}

OperationResponseMessage GameServerHandler::entry_answer(std::uint8_t operation_code,
                                                         tarko::ser::HashtablePtr others) const {
    OperationResponseMessage response;
    response.operation_code = operation_code;
    if ((game->flags & game_flags::kSuppressRoomEvents) == 0)
        response.parameters[param::kActorList] = Value(actor_numbers(*game));
    response.parameters[param::kGameFlags] = Value(static_cast<std::int32_t>(game->flags));
    response.parameters[param::kGameProperties] = Value(game->properties(false));
    response.parameters[param::kActorNo] = Value(actor->actor_id);
    response.parameters[param::kActorProperties] = Value(std::move(others));
    return response;
}

}  // namespace server
