// Setting game and actor properties, optionally compare-and-set, and telling
// the other actors.

#include "server/game_server/actor_properties.hpp"

#include <fmt/format.h>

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

void apply_actor_properties(const Game& game, Actor& actor, const Hashtable& changes) {
    const bool delete_nulls = (game.flags & game_flags::kDeleteNullProperties) != 0;
    for (const auto& [key, value] : changes) {
        if (!key.is_null())
            actor.props[key] = value;
        else if (delete_nulls)
            actor.props.erase(key);
    }
}

bool actor_matches(const Game& game, const Actor& actor, const Hashtable& expected) {
    const bool delete_nulls = (game.flags & game_flags::kDeleteNullProperties) != 0;
    for (const auto& [key, value] : expected) {
        const auto it = actor.props.find(key);
        if (it == actor.props.end()) {
            if (!(value.is_null() && delete_nulls))
                return false;
        } else if (!(it->second == value)) {
            return false;
        }
    }
    return true;
}

void GameServerHandler::set_properties(const OperationRequestMessage& request) {
    if (!joined()) {
        answer(request.operation_code, return_code::kNotAllowed, "Must join first");
        return;
    }
    auto decoded = decode_set_properties(request);
    if (!decoded) {
        send_response(std::move(decoded).refusal());
        return;
    }
    const SetPropertiesParameters& parameters = *decoded;
    const Hashtable& changes = parameters.properties.get();
    const Hashtable& expected = parameters.expected_values.get();

    if (parameters.actor_number != 0) {
        Actor* target = game->find_actor(parameters.actor_number);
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
        if (!expected.empty() && !actor_matches(*game, *target, expected)) {
            answer(request.operation_code, return_code::kInvalidOperation);
            return;
        }
        apply_actor_properties(*game, *target, changes);
    } else {
        if (!expected.empty() && !game->matches(expected)) {
            answer(request.operation_code, return_code::kInvalidOperation);
            return;
        }
        game->set_properties(changes);
    }
    answer(request.operation_code, return_code::kOk);

    if (parameters.broadcast) {
        broadcast_event(
            *game, properties_changed_event(*game, actor->actor_id,
                                            request.parameters.find_parameter(param::kProperties),
                                            parameters.actor_number));
    }
}

}  // namespace server
