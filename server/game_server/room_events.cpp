#include "server/game_server/room_events.hpp"

#include "server/world/game.hpp"

namespace server {

using tarko::ser::Value;

namespace {
constexpr std::uint8_t kActorListKey = 252;
constexpr std::uint8_t kActorNumberKey = 254;
constexpr std::uint8_t kActorPropertiesKey = 249;
constexpr std::uint8_t kMasterClientKey = 203;
constexpr std::uint8_t kChangedPropertiesKey = 251;
constexpr std::uint8_t kTargetActorKey = 253;
}  // namespace

std::vector<std::int32_t> actor_numbers(const Game& game) {
    std::vector<std::int32_t> numbers;
    numbers.reserve(game.actors.size());
    for (const auto& actor : game.actors)
        numbers.push_back(actor.actor_id);
    return numbers;
}

Event join_event(const Game& game, const Actor& newcomer) {
    Event event(game_event_code::kJoin, newcomer.actor_id);
    event.receivers = receiver_group::kAll;
    auto& p = event.parameters;
    p[kActorListKey] = Value(actor_numbers(game));
    p[kActorNumberKey] = Value(newcomer.actor_id);
    if ((game.flags & game_flags::kNoActorPropsOnJoin) == 0)
        p[kActorPropertiesKey] = Value(std::make_shared<tarko::ser::Hashtable>(newcomer.props));
    return event;
}

Event leave_event(const Game& game, std::int32_t removed, std::optional<std::int32_t> new_master) {
    Event event(game_event_code::kLeave, removed);
    event.receivers = receiver_group::kAll;
    auto& p = event.parameters;
    p[kActorNumberKey] = Value(removed);
    p[kActorListKey] = Value(actor_numbers(game));
    if (new_master)
        p[kMasterClientKey] = Value(*new_master);
    return event;
}

Event properties_changed_event(const Game& game, std::int32_t sender, const Value& changes,
                               std::int32_t target_actor) {
    Event event(game_event_code::kPropertiesChanged, sender);
    event.receivers = (game.flags & game_flags::kBroadcastPropsToAll) != 0
                          ? receiver_group::kAll
                          : receiver_group::kOthers;
    event.parameters[kChangedPropertiesKey] = changes;
    if (target_actor != 0)
        event.parameters[kTargetActorKey] = Value(target_actor);
    return event;
}

}  // namespace server
