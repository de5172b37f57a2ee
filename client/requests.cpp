#include "client/requests.hpp"

#include "server/protocol/wire_codes.hpp"

namespace tarko::client {
namespace {

namespace param = ::server::param;
namespace operation = ::server::operation;
namespace join_mode = ::server::join_mode;

ser::OperationRequestMessage request(std::uint8_t code) {
    ser::OperationRequestMessage message;
    message.operation_code = code;
    return message;
}

bool has_entries(const ser::HashtablePtr& table) {
    return table && !table->empty();
}

void name_lobby(ser::ParameterMap& parameters, const LobbyChoice& lobby) {
    // The default lobby (or, for the server, the one the client joined) is
    // what an absent choice means.
    if (lobby.name.empty() && lobby.type == ::server::kDefaultLobbyType)
        return;
    parameters[param::kLobbyName] = ser::Value(lobby.name);
    parameters[param::kLobbyType] = ser::Value(lobby.type);
}

// The join mode a rejoin asks for on both servers; nothing for the others.
std::optional<std::uint8_t> rejoin_mode(JoinMode mode) {
    switch (mode) {
        case JoinMode::RejoinOnly:
            return join_mode::kRejoinOnly;
        case JoinMode::RejoinOrJoin:
            return join_mode::kRejoinOrJoin;
        default:
            return std::nullopt;
    }
}

}  // namespace

std::uint8_t master_join_operation(JoinMode mode) {
    switch (mode) {
        case JoinMode::Create:
            return operation::kCreateGame;
        case JoinMode::Random:
            return operation::kJoinRandomGame;
        case JoinMode::JoinOrCreate:
        case JoinMode::JoinExisting:
        case JoinMode::RejoinOnly:
        case JoinMode::RejoinOrJoin:
            break;
    }
    return operation::kJoinGame;
}

ser::OperationRequestMessage regions_request() {
    return request(operation::kGetRegions);
}

ser::OperationRequestMessage authenticate_by_app(const std::string& app_id,
                                                 const std::optional<std::string>& app_version,
                                                 const std::string& user_id,
                                                 const ProviderCredentials& credentials) {
    auto message = request(operation::kAuthenticate);
    auto& p = message.parameters;
    p[param::kApplicationId] = ser::Value(app_id);
    if (app_version)
        p[param::kAppVersion] = ser::Value(*app_version);
    if (!user_id.empty())
        p[param::kUserId] = ser::Value(user_id);
    if (credentials.type != 0) {
        p[param::kClientAuthenticationType] = ser::Value(credentials.type);
        if (!credentials.parameters.empty())
            p[param::kClientAuthenticationParameters] = ser::Value(credentials.parameters);
        if (!credentials.data.empty())
            p[param::kClientAuthenticationData] = ser::Value(credentials.data);
    }
    return message;
}

ser::OperationRequestMessage authenticate_by_token(const std::string& token, bool at_master) {
    auto message = request(operation::kAuthenticate);
    message.parameters[param::kToken] = ser::Value(token);
    if (at_master)
        message.parameters[param::kLobbyStats] = ser::Value(false);
    return message;
}

ser::OperationRequestMessage master_join_request(const JoinRequest& join, const LobbyChoice& lobby) {
    auto message = request(master_join_operation(join.mode));
    auto& p = message.parameters;
    name_lobby(p, lobby);
    switch (join.mode) {
        case JoinMode::JoinOrCreate:
            p[param::kGameId] = ser::Value(join.game_id);
            p[param::kCreateIfNotExists] = ser::Value(join_mode::kCreateIfMissing);
            break;
        case JoinMode::JoinExisting:
        case JoinMode::Create:
            p[param::kGameId] = ser::Value(join.game_id);
            break;
        case JoinMode::RejoinOnly:
        case JoinMode::RejoinOrJoin:
            p[param::kGameId] = ser::Value(join.game_id);
            p[param::kCreateIfNotExists] = ser::Value(*rejoin_mode(join.mode));
            break;
        case JoinMode::Random:
            if (!join.sql_filter.empty())
                p[param::kData] = ser::Value(join.sql_filter);
            if (join.matchmaking != 0)
                p[param::kPosition] = ser::Value(join.matchmaking);
            if (has_entries(join.expected_properties))
                p[param::kGameProperties] = ser::Value(join.expected_properties);
            if (join.create_if_none) {
                p[param::kCreateIfNotExists] = ser::Value(join_mode::kCreateIfMissing);
                if (!join.game_id.empty())
                    p[param::kGameId] = ser::Value(join.game_id);
            }
            break;
    }
    return message;
}

ser::OperationRequestMessage enter_request(const JoinRequest& join, const std::string& game_id,
                                           std::uint8_t operation, bool create) {
    auto message = request(operation);
    auto& p = message.parameters;
    p[param::kGameId] = ser::Value(game_id);
    // The room's own settings apply only when this client opens it; sending
    // them otherwise changes nothing.
    if (has_entries(join.room_properties) || join.max_players != 0) {
        auto properties = ser::make_hashtable();
        if (join.room_properties)
            *properties = *join.room_properties;
        if (join.max_players != 0)
            (*properties)[ser::Value(::server::game_keys::kMaxPlayers)] = ser::Value(join.max_players);
        p[param::kGameProperties] = ser::Value(std::move(properties));
    }
    if (has_entries(join.actor_properties))
        p[param::kActorProperties] = ser::Value(join.actor_properties);
    if (join.player_ttl)
        p[param::kPlayerTTL] = ser::Value(*join.player_ttl);
    if (join.empty_room_ttl)
        p[param::kEmptyRoomTTL] = ser::Value(*join.empty_room_ttl);
    // The game server, too, is told that this is a way back into a seat.
    if (const auto mode = rejoin_mode(join.mode))
        p[param::kCreateIfNotExists] = ser::Value(*mode);
    else if (create)
        p[param::kCreateIfNotExists] = ser::Value(join_mode::kCreateIfMissing);
    return message;
}

ser::OperationRequestMessage raise_request(const RaiseRequest& raise) {
    auto message = request(operation::kRaiseEvent);
    auto& p = message.parameters;
    p[param::kCode] = ser::Value(raise.code);
    if (!raise.content.is_null())
        p[param::kData] = raise.content;
    if (raise.target_actors)
        p[param::kActorList] = ser::Value(*raise.target_actors);
    else if (raise.receivers != ::server::receiver_group::kOthers)
        p[param::kReceiverGroup] = ser::Value(raise.receivers);
    if (raise.interest_group != 0)
        p[param::kInterestGroup] = ser::Value(raise.interest_group);
    if (raise.cache != 0)
        p[param::kCache] = ser::Value(raise.cache);
    return message;
}

ser::OperationRequestMessage set_properties_request(std::int32_t actor,
                                                    const ser::HashtablePtr& properties,
                                                    const ser::HashtablePtr& expected) {
    auto message = request(operation::kSetProperties);
    auto& p = message.parameters;
    p[param::kProperties] = ser::Value(properties ? properties : ser::make_hashtable());
    if (has_entries(expected))
        p[param::kExpectedValues] = ser::Value(expected);
    if (actor != 0)
        p[param::kActorNo] = ser::Value(actor);
    return message;
}

ser::OperationRequestMessage change_groups_request(
    const std::optional<std::vector<std::uint8_t>>& remove,
    const std::optional<std::vector<std::uint8_t>>& add) {
    auto message = request(operation::kChangeGroups);
    if (remove)
        message.parameters[param::kRemove] = ser::Value(ser::Bytes(*remove));
    if (add)
        message.parameters[param::kAdd] = ser::Value(ser::Bytes(*add));
    return message;
}

ser::OperationRequestMessage leave_request(bool keep_seat) {
    auto message = request(operation::kLeave);
    if (keep_seat)
        message.parameters[param::kIsInactive] = ser::Value(true);
    return message;
}

ser::OperationRequestMessage join_lobby_request(const LobbyChoice& lobby) {
    auto message = request(operation::kJoinLobby);
    name_lobby(message.parameters, lobby);
    return message;
}

ser::OperationRequestMessage leave_lobby_request() {
    return request(operation::kLeaveLobby);
}

ser::OperationRequestMessage game_list_request(const LobbyChoice& lobby,
                                               const std::string& sql_filter) {
    auto message = request(operation::kSqlGameList);
    name_lobby(message.parameters, lobby);
    message.parameters[param::kData] = ser::Value(sql_filter);
    return message;
}

ser::OperationRequestMessage lobby_statistics_request() {
    return request(operation::kLobbyStatistics);
}

}  // namespace tarko::client
