#pragma once
// What the servers' answers and events mean to a client: pure readings of
// decoded messages, tolerant of anything a server might send (a missing or
// mistyped parameter reads as absent; nothing here throws or trusts a
// count). The road client acts on them.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/client_event.hpp"
#include "ser/message.hpp"

namespace tarko::client {

// The name server's regions: (code, master server address) in its order.
std::vector<std::pair<std::string, std::string>> read_regions(
    const ser::OperationResponseMessage& answer);
// As the content of a Regions event: a table code -> address.
ser::Value regions_table(const std::vector<std::pair<std::string, std::string>>& regions);

// A successful authentication's token, user id and next address (each empty
// when the answer has none).
struct Authenticated {
    std::string token;
    std::string user_id;
    std::string address;
};
Authenticated read_authentication(const ser::OperationResponseMessage& answer);

// The master server's answer to a join: where the room is.
struct RoomLocation {
    std::string address;
    std::string token;
    std::string game_id;  // empty: the one asked for
};
RoomLocation read_room_location(const ser::OperationResponseMessage& answer);

// The game server's answer to entering a room, as the Joined event (with
// the count of missed events the server dropped, when it says so).
ClientEvent read_entered(const ser::OperationResponseMessage& answer, const std::string& game_id);

// A room event from the game server (join, leave, properties, raised
// events) as a client event. `own_actor` tells the own join apart; nothing
// for events a client does not report (its own join, unknown server codes).
std::optional<ClientEvent> read_room_event(const ser::EventMessage& event, std::int32_t own_actor,
                                           std::uint8_t channel, bool reliable);

// An event of the master server (game lists, statistics) as a client event.
std::optional<ClientEvent> read_lobby_event(const ser::EventMessage& event);
// The game list of an SQL lobby's answer.
ClientEvent read_game_list_answer(const ser::OperationResponseMessage& answer);
// The lobby statistics answer.
ClientEvent read_lobby_statistics(const ser::ParameterMap& parameters);

}  // namespace tarko::client
