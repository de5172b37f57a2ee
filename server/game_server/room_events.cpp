#include "server/game_server/room_events.hpp"

#include "server/protocol/wire_codes.hpp"
#include "server/world/game.hpp"

namespace server {

using tarko::ser::Value;

std::vector<std::int32_t> actor_numbers(const Game& game) {
    std::vector<std::int32_t> numbers;
    numbers.reserve(game.actors.size());
    for (const auto& actor : game.actors)
        numbers.push_back(actor.actor_id);
    return numbers;
}

Event join_event(const Game& game, const Actor& newcomer) {
    Event event(event_code::kJoin, newcomer.actor_id);
    event.receivers = receiver_group::kAll;
    auto& p = event.parameters;
    p[param::kActorList] = Value(actor_numbers(game));
    p[param::kActorNo] = Value(newcomer.actor_id);
    // The properties are copied, so the event keeps them as they were at the join.
    if ((game.flags & game_flags::kNoActorPropsOnJoin) == 0)
        p[param::kActorProperties] = Value(std::make_shared<tarko::ser::Hashtable>(newcomer.props));
    return event;
}

Event leave_event(const Game& game, std::int32_t removed, std::optional<std::int32_t> new_master,
                  bool inactive) {
    Event event(event_code::kLeave, removed);
    // Everybody else: the leaving actor, inactive or gone, is not sent it.
    event.receivers = receiver_group::kOthers;
    auto& p = event.parameters;
    p[param::kActorNo] = Value(removed);
    p[param::kActorList] = Value(actor_numbers(game));
    if (new_master)
        p[param::kMasterClientId] = Value(*new_master);
    if (inactive)
        p[param::kIsInactive] = Value(true);
    return event;
}

Event properties_changed_event(const Game& game, std::int32_t sender, const Value& changes,
                               std::int32_t target_actor) {
    Event event(event_code::kPropertiesChanged, sender);
    event.receivers = (game.flags & game_flags::kBroadcastPropsToAll) != 0
                          ? receiver_group::kAll
                          : receiver_group::kOthers;
    event.parameters[param::kProperties] = changes;
    // As in set_properties, 0 means the game itself, so no target is named.
    if (target_actor != 0)
        event.parameters[param::kTargetActorNo] = Value(target_actor);
    return event;
}

}  // namespace server
