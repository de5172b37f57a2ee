/*
 * Declares one compile-time schema per parameter record and a decode function that runs it over a
 * request. The order of fields in a schema is part of its behaviour, because the first faulty
 * field in that order decides the refusal the client sees. Several schemas may read the same
 * request, since each ignores the keys it does not list. A key listed twice in one schema stops
 * the build.
 */
#include "server/protocol/operation_schemas.hpp"

#include "server/protocol/parameter_names.hpp"

namespace server {
namespace {

using tarko::ser::OperationRequestMessage;

// The field rules keep spans into these arrays, so they need static storage. A lobby type of 1 is
// refused.
constexpr std::uint8_t kLobbyTypes[] = {0, 2, 3};
constexpr std::uint8_t kMatchmakingModes[] = {0, 1, 2};
constexpr std::uint8_t kReceiverGroups[] = {0, 1, 2};
// The gap is deliberate for the check: 8 and 9 are refused as invalid enum values.
constexpr std::uint8_t kCacheOptions[] = {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13};

using Token = TokenAuthParameters;
constexpr auto kTokenAuth = make_schema(required_field<&Token::token>(param::kToken));

using AppAuth = AppAuthParameters;
// The application id comes first, so a request that lacks it and also sends a mistyped
// authentication type is told about the missing id. The last two are optional so that the caller
// can tell an absent value from an empty string.
constexpr auto kAppAuth =
    make_schema(required_field<&AppAuth::app_id>(param::kApplicationId),
                defaulted_field<&AppAuth::auth_type>(param::kClientAuthenticationType),
                defaulted_field<&AppAuth::auth_parameters>(param::kClientAuthenticationParameters),
                optional_field<&AppAuth::app_version>(param::kAppVersion),
                optional_field<&AppAuth::user_id>(param::kUserId));

// Kept apart from the authentication schemas, so this flag can be read whichever of them applies
// to the request.
constexpr auto kMasterAuthExtras =
    make_schema(optional_field<&MasterAuthExtras::send_lobby_stats>(param::kLobbyStats));

constexpr auto kLobbySelection =
    make_schema(defaulted_field<&LobbySelection::lobby_name>(param::kLobbyName),
                defaulted_field<&LobbySelection::lobby_type>(param::kLobbyType, kLobbyTypes));

// Unlike kLobbySelection, this lists no accepted types: a lobby type of 1 decodes here and is
// passed on as a filter.
constexpr auto kLobbyStatsFilter =
    make_schema(optional_field<&LobbyStatsFilter::lobby_name>(param::kLobbyName),
                optional_field<&LobbyStatsFilter::lobby_type>(param::kLobbyType));

// A lobby name in the same request is ignored here and left to kLobbySelection.
constexpr auto kSqlGameList =
    make_schema(defaulted_field<&SqlGameListParameters::sql_filter>(param::kData));

using Friends = FindFriendsParameters;
// The keys are named after response lists, but in the request they carry the string array of user
// ids and the 32-bit options.
constexpr auto kFindFriends =
    make_schema(required_field<&Friends::user_ids>(param::kFindFriendsResponseOnlineList),
                defaulted_field<&Friends::options>(param::kFindFriendsResponseRoomIdList));

using JoinRandom = JoinRandomGameParameters;
// An absent or null mode stays 0, while a mode of 3 is refused. The join mode has no such list, so
// any byte passes.
constexpr auto kJoinRandomGame =
    make_schema(defaulted_field<&JoinRandom::sql_filter>(param::kData),
                defaulted_field<&JoinRandom::matchmaking_mode>(param::kPosition, kMatchmakingModes),
                defaulted_field<&JoinRandom::expected_properties>(param::kGameProperties),
                defaulted_field<&JoinRandom::join_mode>(param::kCreateIfNotExists),
                defaulted_field<&JoinRandom::game_id>(param::kGameId));

// The game id is not required here, so the caller has to deal with an empty one.
constexpr auto kJoinGame =
    make_schema(defaulted_field<&JoinGameParameters::game_id>(param::kGameId),
                defaulted_field<&JoinGameParameters::join_mode>(param::kCreateIfNotExists));

constexpr auto kCreateGame =
    make_schema(defaulted_field<&CreateGameParameters::game_id>(param::kGameId));

using Enter = EnterGameParameters;
// The game id must be present, unlike in kJoinGame and kCreateGame, yet an empty string still
// passes because only presence, null and type are checked. The optional fields let the caller tell
// an unset option from 0 or false. The kRemove key carries a bool here but a byte array in
// kChangeInterestGroups.
constexpr auto kEnterGame =
    make_schema(required_field<&Enter::game_id>(param::kGameId),
                defaulted_field<&Enter::broadcast>(param::kBroadcast),
                defaulted_field<&Enter::join_mode>(param::kCreateIfNotExists),
                defaulted_field<&Enter::plugins>(param::kPlugins),
                defaulted_field<&Enter::game_properties>(param::kGameProperties),
                defaulted_field<&Enter::actor_properties>(param::kActorProperties),
                optional_field<&Enter::player_ttl>(param::kPlayerTTL),
                optional_field<&Enter::empty_room_ttl>(param::kEmptyRoomTTL),
                optional_field<&Enter::game_flags>(param::kGameFlags),
                optional_field<&Enter::check_user_on_join>(param::kCheckUserOnJoin),
                optional_field<&Enter::suppress_room_events>(param::kSuppressRoomEvents),
                optional_field<&Enter::publish_user_id>(param::kRemove));

using SetProps = SetPropertiesParameters;
// Nothing is required: a request without parameters decodes to two empty tables, broadcast on and
// actor 0. The caller cannot tell an absent table from an empty one.
constexpr auto kSetProperties =
    make_schema(defaulted_field<&SetProps::properties>(param::kProperties),
                defaulted_field<&SetProps::expected_values>(param::kExpectedValues),
                defaulted_field<&SetProps::broadcast>(param::kBroadcast),
                defaulted_field<&SetProps::actor_number>(param::kActorNo));

using Groups = ChangeInterestGroupsParameters;
// These must stay optional: an absent list leaves the member unset, whereas an empty array sets it
// to a list of length 0, which has its own meaning.
constexpr auto kChangeInterestGroups = make_schema(optional_field<&Groups::add>(param::kAdd),
                                                   optional_field<&Groups::remove>(param::kRemove));

using Raise = RaiseEventParameters;
// Only the receiver group and the cache option are checked against a list; the interest group and
// the event code take any byte. The event's content is not listed, so its type can never cause a
// refusal.
constexpr auto kRaiseEvent =
    make_schema(optional_field<&Raise::target_actors>(param::kActorList),
                defaulted_field<&Raise::receiver_group>(param::kReceiverGroup, kReceiverGroups),
                defaulted_field<&Raise::interest_group>(param::kInterestGroup),
                defaulted_field<&Raise::cache>(param::kCache, kCacheOptions),
                defaulted_field<&Raise::code>(param::kCode));

}  // namespace

// A refusal echoes the operation code of `request`, so one schema can serve both authentication
// operations.
DecodeResult<TokenAuthParameters> decode_token_auth(const OperationRequestMessage& request) {
    return decode_parameters(kTokenAuth, request);
}

DecodeResult<AppAuthParameters> decode_app_auth(const OperationRequestMessage& request) {
    return decode_parameters(kAppAuth, request);
}

// Optional covers absent and null only: a flag that is not a bool is still refused.
DecodeResult<MasterAuthExtras> decode_master_auth_extras(const OperationRequestMessage& request) {
    return decode_parameters(kMasterAuthExtras, request);
}

DecodeResult<LobbySelection> decode_lobby_selection(const OperationRequestMessage& request) {
    return decode_parameters(kLobbySelection, request);
}

DecodeResult<LobbyStatsFilter> decode_lobby_stats_filter(const OperationRequestMessage& request) {
    return decode_parameters(kLobbyStatsFilter, request);
}

DecodeResult<SqlGameListParameters> decode_sql_game_list(const OperationRequestMessage& request) {
    return decode_parameters(kSqlGameList, request);
}

DecodeResult<FindFriendsParameters> decode_find_friends(const OperationRequestMessage& request) {
    return decode_parameters(kFindFriends, request);
}

DecodeResult<JoinRandomGameParameters> decode_join_random_game(
    const OperationRequestMessage& request) {
    return decode_parameters(kJoinRandomGame, request);
}

DecodeResult<JoinGameParameters> decode_join_game(const OperationRequestMessage& request) {
    return decode_parameters(kJoinGame, request);
}

DecodeResult<CreateGameParameters> decode_create_game(const OperationRequestMessage& request) {
    return decode_parameters(kCreateGame, request);
}

DecodeResult<EnterGameParameters> decode_enter_game(const OperationRequestMessage& request) {
    return decode_parameters(kEnterGame, request);
}

DecodeResult<SetPropertiesParameters> decode_set_properties(
    const OperationRequestMessage& request) {
    return decode_parameters(kSetProperties, request);
}

DecodeResult<ChangeInterestGroupsParameters> decode_change_interest_groups(
    const OperationRequestMessage& request) {
    return decode_parameters(kChangeInterestGroups, request);
}

// With no parameters this gives unset targets, zeros and the default event code; a cache option of
// 8 gives the refusal instead.
DecodeResult<RaiseEventParameters> decode_raise_event(const OperationRequestMessage& request) {
    return decode_parameters(kRaiseEvent, request);
}

}  // namespace server
