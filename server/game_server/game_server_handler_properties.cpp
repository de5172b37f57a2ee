// Setting game and actor properties, optionally compare-and-set, and telling
// the other actors.

#include "server/game_server/actor_properties.hpp"

#include <fmt/format.h>

#include "ser/hashtable_bounds.hpp"
#include "server/game_server/game_server_handler.hpp"
#include "server/game_server/room_events.hpp"
#include "server/protocol/operation_schemas.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/world/event_relay.hpp"
#include "server/world/game.hpp"

namespace server {

using tarko::ser::Hashtable;
using tarko::ser::OperationRequestMessage;
using tarko::ser::Value;

namespace {
constexpr const char* kCrowdedPropertiesMessage = "Too many property keys share one hash bucket";
}  // namespace

// Changes are made in place through a TableEdit, which can take them back: when one key is
// refused, those already assigned are undone and the actor's table is as before. Callers can
// therefore treat false as nothing changed.
bool apply_actor_properties(const Game& game, Actor& actor, const Hashtable& changes) {
    const bool delete_nulls = (game.flags & game_flags::kDeleteNullProperties) != 0;
    tarko::ser::TableEdit edit(actor.props);
    for (const auto& [key, value] : changes) {
        if (!key.is_null()) {
            if (!edit.assign(key, value)) {
                edit.undo();
                return false;
            }
        } else if (delete_nulls) {
            edit.erase(key);
        }
    }
    return true;
}

// Shared by set_properties and enter_game, so both refuse with the same code and text.
void GameServerHandler::refuse_crowded_properties(std::uint8_t operation_code) {
    log().warn("Refused a property change: too many of its keys share one hash bucket");
    answer(operation_code, return_code::kInvalidOperation, kCrowdedPropertiesMessage);
}

// The compare half of compare-and-set: every expected key must hold an equal value, and keys that
// are not mentioned do not matter. An empty table matches any actor.
bool actor_matches(const Game& game, const Actor& actor, const Hashtable& expected) {
    const bool delete_nulls = (game.flags & game_flags::kDeleteNullProperties) != 0;
    for (const auto& [key, value] : expected) {
        const auto it = actor.props.find(key);
        if (it == actor.props.end()) {
            // In a game that deletes null properties, a missing key is how null is stored, so
            // expecting null there matches. In other games a missing key matches nothing, not even
            // null.
            if (!(value.is_null() && delete_nulls))
                return false;
        } else if (!(it->second == value)) {
            return false;
        }
    }
    return true;
}

// Checks everything first, then changes, answers and finally announces. Each refusal returns
// before the broadcast, so the other actors hear only of changes that were stored.
void GameServerHandler::set_properties(const OperationRequestMessage& request) {
    if (!joined()) {
        answer(request.operation_code, return_code::kNotAllowed, "Must join first");
        return;
    }
    auto decoded = decode_set_properties(request);
    if (!decoded) {
        send_response(std::move(decoded).error());
        return;
    }
    const SetPropertiesParameters& parameters = *decoded;
    const Hashtable& changes = parameters.properties.get();
    const Hashtable& expected = parameters.expected_values.get();

    // Actor number 0 stands for the game's own properties. Any other number names an actor in the
    // game, which need not be the one asking.
    if (parameters.actor_number != 0) {
        Actor* target = game->find_actor(parameters.actor_number);
        // With expected values given, a missing actor is treated as a failed comparison and gets
        // the same answer without text as a mismatch.
        if (target == nullptr && !expected.empty()) {
            answer(request.operation_code, return_code::kInvalidOperation);
            return;
        }
        if (target == nullptr) {
            // Nothing can be changed on an actor that is not there: saying
            // so beats a success that changed nothing.
            answer(request.operation_code, return_code::kInvalidOperation,
                   fmt::format("Actor {} not found", parameters.actor_number));
            return;
        }
        // The whole comparison finishes before the first change, so a mismatch leaves the target
        // as it was.
        if (!expected.empty() && !actor_matches(*game, *target, expected)) {
            answer(request.operation_code, return_code::kInvalidOperation);
            return;
        }
        if (!apply_actor_properties(*game, *target, changes)) {
            refuse_crowded_properties(request.operation_code);
            return;
        }
    } else {
        if (!expected.empty() && !game->matches(expected)) {
            answer(request.operation_code, return_code::kInvalidOperation);
            return;
        }
        if (!game->set_properties(changes)) {
            refuse_crowded_properties(request.operation_code);
            return;
        }
    }
    // Sent before the broadcast, so that a client that also receives its own change event has the
    // answer first.
    answer(request.operation_code, return_code::kOk);

    if (parameters.broadcast) {
        // The event names the requesting actor as sender even when the target is another actor,
        // and carries the properties parameter from the request, not the table as it now stands.
        broadcast_event(
            *game, properties_changed_event(*game, actor->actor_id,
                                            request.parameters.find_parameter(param::kProperties),
                                            parameters.actor_number));
    }
}

}  // namespace server
