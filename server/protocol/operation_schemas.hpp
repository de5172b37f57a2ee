#pragma once
// The typed parameters of every client operation that takes any, and one
// decode function per parameter schema.
//
// Each decode function gives the record or the -2 answer to send back
// unchanged. String, array and table members view the request: a record must
// not outlive the request it was decoded from. Unset defaulted strings are
// empty views and unset defaulted tables refer to empty_hashtable().

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ser/value.hpp"
#include "server/protocol/operation_schema.hpp"
#include "server/protocol/wire_codes.hpp"

namespace server {

// Authentication (230, 231) with the token issued by the name server; chosen
// when the request carries a token.
struct TokenAuthParameters {
    std::string_view token;
};

// Authentication (230, 231) with an application id.
struct AppAuthParameters {
    std::string_view app_id;
    std::uint8_t auth_type{0};  // 0 anonymous, otherwise a provider's type
    std::string_view auth_parameters;
    std::optional<std::string_view> app_version;
    std::optional<std::string_view> user_id;
};

// What the master server reads from an authentication request before the
// authentication itself.
struct MasterAuthExtras {
    // Whether lobby statistics follow a successful authentication (absent
    // means yes).
    std::optional<bool> send_lobby_stats;
};

// The lobby an operation addresses (217, 225, 226, 227, 229). An empty name
// means the joined lobby, if any.
struct LobbySelection {
    std::string_view lobby_name;
    std::uint8_t lobby_type{0};  // 0, 2 (SQL lobby) or 3
};

// Which lobbies the lobby statistics (221) cover; an absent filter matches all.
struct LobbyStatsFilter {
    std::optional<std::string_view> lobby_name;
    std::optional<std::uint8_t> lobby_type;
};

// The game list of an SQL lobby (217).
struct SqlGameListParameters {
    std::string_view sql_filter;
};

// Find friends (222).
struct FindFriendsParameters {
    std::span<const std::string> user_ids;
    std::int32_t options{0};  // bits that hide games the friend is not in, invisible or closed
};

// Join random game (225).
struct JoinRandomGameParameters {
    std::string_view sql_filter;
    std::uint8_t matchmaking_mode{0};  // 0 fullest first, 1 emptiest first, 2 random
    HashtableRef expected_properties{empty_hashtable()};
    std::uint8_t join_mode{0};  // non-zero: create a game when none matches
    std::string_view game_id;   // id of that game; generated when empty
};

// Join game by id on the master server (226).
struct JoinGameParameters {
    std::string_view game_id;
    std::uint8_t join_mode{0};  // non-zero: create the game when it does not exist
};

// Create game on the master server (227).
struct CreateGameParameters {
    std::string_view game_id;  // generated when empty
};

// Enter the admitted game on the game server (226, 227). The options only
// take effect for the client that opens the game.
struct EnterGameParameters {
    std::string_view game_id;
    bool broadcast{true};
    std::uint8_t join_mode{0};
    std::span<const std::string> plugins;
    HashtableRef game_properties{empty_hashtable()};
    HashtableRef actor_properties{empty_hashtable()};
    std::optional<std::int32_t> player_ttl;
    std::optional<std::int32_t> empty_room_ttl;
    std::optional<std::int32_t> game_flags;
    std::optional<bool> check_user_on_join;
    std::optional<bool> suppress_room_events;
    std::optional<bool> publish_user_id;
};

// Set game or actor properties (252), optionally compare-and-set.
struct SetPropertiesParameters {
    HashtableRef properties{empty_hashtable()};
    HashtableRef expected_values{empty_hashtable()};
    bool broadcast{true};
    std::int32_t actor_number{0};  // 0 addresses the game itself
};

// Change interest groups (248). An empty list means every group.
struct ChangeInterestGroupsParameters {
    std::optional<std::span<const std::uint8_t>> add;
    std::optional<std::span<const std::uint8_t>> remove;
};

// Raise event (253). The event's content (key 245) is taken as it is, so it is
// not part of the record.
struct RaiseEventParameters {
    std::optional<std::span<const std::int32_t>> target_actors;
    std::uint8_t receiver_group{0};  // 0 others, 1 all, 2 master client
    std::uint8_t interest_group{0};  // 0 no filter
    std::uint8_t cache{0};           // 0-3 and 10-13 relay; 4-7 cache operations
    std::uint8_t code{event_code::kDefaultRaised};
};

DecodeResult<TokenAuthParameters> decode_token_auth(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<AppAuthParameters> decode_app_auth(const tarko::ser::OperationRequestMessage& request);
DecodeResult<MasterAuthExtras> decode_master_auth_extras(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<LobbySelection> decode_lobby_selection(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<LobbyStatsFilter> decode_lobby_stats_filter(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<SqlGameListParameters> decode_sql_game_list(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<FindFriendsParameters> decode_find_friends(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<JoinRandomGameParameters> decode_join_random_game(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<JoinGameParameters> decode_join_game(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<CreateGameParameters> decode_create_game(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<EnterGameParameters> decode_enter_game(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<SetPropertiesParameters> decode_set_properties(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<ChangeInterestGroupsParameters> decode_change_interest_groups(
    const tarko::ser::OperationRequestMessage& request);
DecodeResult<RaiseEventParameters> decode_raise_event(
    const tarko::ser::OperationRequestMessage& request);

// A record views its request, so decoding a temporary would leave it dangling.
DecodeResult<TokenAuthParameters> decode_token_auth(const tarko::ser::OperationRequestMessage&&) =
    delete;
DecodeResult<AppAuthParameters> decode_app_auth(const tarko::ser::OperationRequestMessage&&) =
    delete;
DecodeResult<MasterAuthExtras> decode_master_auth_extras(
    const tarko::ser::OperationRequestMessage&&) = delete;
DecodeResult<LobbySelection> decode_lobby_selection(const tarko::ser::OperationRequestMessage&&) =
    delete;
DecodeResult<LobbyStatsFilter> decode_lobby_stats_filter(
    const tarko::ser::OperationRequestMessage&&) = delete;
DecodeResult<SqlGameListParameters> decode_sql_game_list(
    const tarko::ser::OperationRequestMessage&&) = delete;
DecodeResult<FindFriendsParameters> decode_find_friends(
    const tarko::ser::OperationRequestMessage&&) = delete;
DecodeResult<JoinRandomGameParameters> decode_join_random_game(
    const tarko::ser::OperationRequestMessage&&) = delete;
DecodeResult<JoinGameParameters> decode_join_game(const tarko::ser::OperationRequestMessage&&) =
    delete;
DecodeResult<CreateGameParameters> decode_create_game(const tarko::ser::OperationRequestMessage&&) =
    delete;
DecodeResult<EnterGameParameters> decode_enter_game(const tarko::ser::OperationRequestMessage&&) =
    delete;
DecodeResult<SetPropertiesParameters> decode_set_properties(
    const tarko::ser::OperationRequestMessage&&) = delete;
DecodeResult<ChangeInterestGroupsParameters> decode_change_interest_groups(
    const tarko::ser::OperationRequestMessage&&) = delete;
DecodeResult<RaiseEventParameters> decode_raise_event(const tarko::ser::OperationRequestMessage&&) =
    delete;

}  // namespace server
