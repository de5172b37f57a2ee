#pragma once
// The operation requests a client sends, built from what the caller asked
// for. Pure: no state, no sending.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ser/message.hpp"
#include "ser/value.hpp"

namespace tarko::client {

enum class JoinMode : std::uint8_t {
    JoinOrCreate = 0,  // numbers of TARKO_JOIN_*
    JoinExisting = 1,
    Create = 2,
    Random = 3,
    // Back into the actor the user kept in the room game_id (its seat is
    // there while the room's player TTL runs); refused when it has none.
    RejoinOnly = 4,
    // The same, or a join as usual when the user kept no actor there.
    RejoinOrJoin = 5,
};

inline bool is_rejoin(JoinMode mode) {
    return mode == JoinMode::RejoinOnly || mode == JoinMode::RejoinOrJoin;
}

struct JoinRequest {
    JoinMode mode = JoinMode::JoinOrCreate;
    std::string game_id;
    std::uint8_t max_players = 0;
    ser::HashtablePtr room_properties;      // may be null
    ser::HashtablePtr actor_properties;     // may be null
    ser::HashtablePtr expected_properties;  // may be null
    std::string sql_filter;
    std::uint8_t matchmaking = 0;
    bool create_if_none = false;
    std::optional<std::int32_t> empty_room_ttl;
    std::optional<std::int32_t> player_ttl;
};

struct RaiseRequest {
    std::uint8_t code = 0;
    ser::Value content;  // null: none
    std::uint8_t receivers = 0;
    std::optional<std::vector<std::int32_t>> target_actors;
    std::uint8_t interest_group = 0;
    std::uint8_t cache = 0;
    bool reliable = true;
    std::uint8_t channel = 0;
};

// The lobby requests name: left out when it is the default one.
struct LobbyChoice {
    std::string name;
    std::uint8_t type = 0;
};

ser::OperationRequestMessage regions_request();
// Who the player is to an authentication provider; type 0 is anonymous.
struct ProviderCredentials {
    std::uint8_t type = 0;
    std::string parameters;
    std::string data;
};

ser::OperationRequestMessage authenticate_by_app(const std::string& app_id,
                                                 const std::optional<std::string>& app_version,
                                                 const std::string& user_id,
                                                 const ProviderCredentials& credentials = {});
// At the master server the lobby statistics that would follow are left out:
// they are asked for when wanted.
ser::OperationRequestMessage authenticate_by_token(const std::string& token, bool at_master);

// The master server's request for `join`: 226, 227 or 225 in `lobby`.
ser::OperationRequestMessage master_join_request(const JoinRequest& join, const LobbyChoice& lobby);
// The game server's request to enter `game_id` with the options of `join`.
// `create` asks that the room be made when it is missing (for a game
// server reached directly).
ser::OperationRequestMessage enter_request(const JoinRequest& join, const std::string& game_id,
                                           std::uint8_t operation, bool create);
ser::OperationRequestMessage raise_request(const RaiseRequest& raise);
ser::OperationRequestMessage set_properties_request(std::int32_t actor,
                                                    const ser::HashtablePtr& properties,
                                                    const ser::HashtablePtr& expected);
// Absent lists leave the groups alone; an empty list means every group.
ser::OperationRequestMessage change_groups_request(
    const std::optional<std::vector<std::uint8_t>>& remove,
    const std::optional<std::vector<std::uint8_t>>& add);
// With `keep_seat` the actor stays in the room, inactive, for the room's
// player TTL: a rejoin brings the player back into it.
ser::OperationRequestMessage leave_request(bool keep_seat = false);
ser::OperationRequestMessage join_lobby_request(const LobbyChoice& lobby);
ser::OperationRequestMessage leave_lobby_request();
ser::OperationRequestMessage game_list_request(const LobbyChoice& lobby,
                                               const std::string& sql_filter);
ser::OperationRequestMessage lobby_statistics_request();

// The operation code the master server answers `join` with.
std::uint8_t master_join_operation(JoinMode mode);

}  // namespace tarko::client
