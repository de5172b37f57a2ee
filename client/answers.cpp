#include "client/answers.hpp"

#include <algorithm>

#include "server/protocol/wire_codes.hpp"

namespace tarko::client {
namespace {

namespace param = ::server::param;
namespace event_code = ::server::event_code;

const std::string* text(const ser::ParameterMap& parameters, std::uint8_t key) {
    return parameters.find_parameter(key).get_if<std::string>();
}

std::string text_or_empty(const ser::ParameterMap& parameters, std::uint8_t key) {
    const auto* found = text(parameters, key);
    return found ? *found : std::string();
}

std::int32_t number_or_zero(const ser::ParameterMap& parameters, std::uint8_t key) {
    const auto* found = parameters.find_parameter(key).get_if<std::int32_t>();
    return found ? *found : 0;
}

std::vector<std::int32_t> numbers(const ser::ParameterMap& parameters, std::uint8_t key) {
    const auto* found = parameters.find_parameter(key).get_if<std::vector<std::int32_t>>();
    return found ? *found : std::vector<std::int32_t>();
}

// A hashtable parameter as a Value that always holds a table (an empty one
// when the parameter is missing, mistyped or an empty pointer).
ser::Value table_or_empty(const ser::ParameterMap& parameters, std::uint8_t key) {
    const auto* found = parameters.find_parameter(key).get_if<ser::HashtablePtr>();
    return ser::Value(found && *found ? *found : ser::make_hashtable());
}

ser::Value table_of(std::initializer_list<std::pair<const char*, ser::Value>> entries) {
    auto table = ser::make_hashtable();
    for (const auto& [key, value] : entries)
        (*table)[ser::Value(key)] = value;
    return ser::Value(std::move(table));
}

template <class T>
T element_or(const std::vector<T>* list, std::size_t index, T fallback) {
    return list && index < list->size() ? (*list)[index] : fallback;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> read_regions(
    const ser::OperationResponseMessage& answer) {
    std::vector<std::pair<std::string, std::string>> regions;
    const auto* codes = answer.parameters.find_parameter(param::kRegion)
                            .get_if<std::vector<std::string>>();
    const auto* addresses = answer.parameters.find_parameter(param::kAddress)
                                .get_if<std::vector<std::string>>();
    if (!codes || !addresses)
        return regions;
    const std::size_t count = std::min(codes->size(), addresses->size());
    for (std::size_t i = 0; i < count; ++i)
        regions.emplace_back((*codes)[i], (*addresses)[i]);
    return regions;
}

ser::Value regions_table(const std::vector<std::pair<std::string, std::string>>& regions) {
    auto table = ser::make_hashtable();
    for (const auto& [code, address] : regions)
        (*table)[ser::Value(code)] = ser::Value(address);
    return ser::Value(std::move(table));
}

Authenticated read_authentication(const ser::OperationResponseMessage& answer) {
    return {text_or_empty(answer.parameters, param::kToken),
            text_or_empty(answer.parameters, param::kUserId),
            text_or_empty(answer.parameters, param::kAddress)};
}

RoomLocation read_room_location(const ser::OperationResponseMessage& answer) {
    return {text_or_empty(answer.parameters, param::kAddress),
            text_or_empty(answer.parameters, param::kToken),
            text_or_empty(answer.parameters, param::kGameId)};
}

ClientEvent read_entered(const ser::OperationResponseMessage& answer, const std::string& game_id) {
    ClientEvent event;
    event.kind = EventKind::Joined;
    event.game_id = game_id;
    event.actor = number_or_zero(answer.parameters, param::kActorNo);
    event.actors = numbers(answer.parameters, param::kActorList);
    // A room that suppresses its join events does not list its actors.
    if (event.actors.empty() && event.actor != 0)
        event.actors.push_back(event.actor);
    event.content = table_or_empty(answer.parameters, param::kGameProperties);
    const auto& room = **event.content.get_if<ser::HashtablePtr>();
    if (const auto found = room.find(ser::Value(::server::game_keys::kMasterClientId));
        found != room.end()) {
        if (const auto* master = found->second.get_if<std::int32_t>())
            event.master_client = *master;
    }
    event.actor_properties = table_or_empty(answer.parameters, param::kActorProperties);
    // Only in the answer to a rejoin whose backlog overflowed.
    event.missed_dropped = std::max(number_or_zero(answer.parameters, param::kMissedEventsDropped), 0);
    return event;
}

std::optional<ClientEvent> read_room_event(const ser::EventMessage& message,
                                           std::int32_t own_actor, std::uint8_t channel,
                                           bool reliable) {
    const auto& p = message.parameters;
    ClientEvent event;
    event.actor = number_or_zero(p, param::kActorNo);
    event.channel = channel;
    event.reliable = reliable;
    switch (message.code) {
        case event_code::kJoin:
            if (event.actor == own_actor)
                return std::nullopt;
            event.kind = EventKind::ActorJoined;
            event.actors = numbers(p, param::kActorList);
            event.actor_properties = table_or_empty(p, param::kActorProperties);
            return event;
        case event_code::kLeave:
            event.kind = EventKind::ActorLeft;
            event.actors = numbers(p, param::kActorList);
            event.master_client = number_or_zero(p, param::kMasterClientId);
            event.inactive = p.find_parameter(param::kIsInactive) == ser::Value(true);
            return event;
        case event_code::kPropertiesChanged:
            event.kind = EventKind::PropertiesChanged;
            event.target_actor = number_or_zero(p, param::kTargetActorNo);
            event.content = table_or_empty(p, param::kProperties);
            return event;
        default:
            break;
    }
    if (message.code > event_code::kHighestRaisable)
        return std::nullopt;
    event.kind = EventKind::Custom;
    event.code = message.code;
    event.content = p.find_parameter(param::kData);
    return event;
}

ClientEvent read_lobby_statistics(const ser::ParameterMap& p) {
    ClientEvent event;
    event.kind = EventKind::LobbyStatistics;
    const auto* names = p.find_parameter(param::kLobbyName).get_if<std::vector<std::string>>();
    const auto* types = p.find_parameter(param::kLobbyType).get_if<ser::Bytes>();
    const auto* games = p.find_parameter(param::kGameCount).get_if<std::vector<std::int32_t>>();
    const auto* players = p.find_parameter(param::kPeerCount).get_if<std::vector<std::int32_t>>();
    ser::ObjectArray lobbies;
    const std::size_t count = names ? names->size() : 0;
    for (std::size_t i = 0; i < count; ++i) {
        lobbies.items.push_back(table_of({
            {"name", ser::Value((*names)[i])},
            {"type", ser::Value(element_or<std::uint8_t>(types, i, 0))},
            {"games", ser::Value(element_or<std::int32_t>(games, i, 0))},
            {"players", ser::Value(element_or<std::int32_t>(players, i, 0))},
        }));
    }
    event.content = ser::Value(std::move(lobbies));
    return event;
}

std::optional<ClientEvent> read_lobby_event(const ser::EventMessage& message) {
    const auto& p = message.parameters;
    ClientEvent event;
    switch (message.code) {
        case event_code::kGameList:
            event.kind = EventKind::GameList;
            event.code = message.code;
            event.content = table_or_empty(p, param::kGameList);
            return event;
        case event_code::kLobbyStatistics:
            return read_lobby_statistics(p);
        case event_code::kAppStatistics:
            event.kind = EventKind::AppStatistics;
            event.content = table_of({
                {"games", ser::Value(number_or_zero(p, param::kGameCount))},
                {"game_players", ser::Value(number_or_zero(p, param::kPeerCount))},
                {"master_players", ser::Value(number_or_zero(p, param::kMasterPeerCount))},
            });
            return event;
        default:
            return std::nullopt;
    }
}

ClientEvent read_game_list_answer(const ser::OperationResponseMessage& answer) {
    ClientEvent event;
    event.kind = EventKind::GameList;
    event.code = answer.operation_code;
    event.content = table_or_empty(answer.parameters, param::kGameList);
    return event;
}

}  // namespace tarko::client
