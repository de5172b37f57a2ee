#pragma once
// What the road client reports: the servers' answers and events as typed
// records, in the order they happened. The kinds' numbers are those of the
// C interface's TARKO_EVENT_* (tarko/client.h).

#include <cstdint>
#include <string>
#include <vector>

#include "ser/value.hpp"

namespace tarko::client {

enum class EventKind : std::uint8_t {
    Connected = 1,
    Joined = 2,
    ActorJoined = 3,
    ActorLeft = 4,
    Custom = 5,
    PropertiesChanged = 6,
    Error = 7,
    Disconnected = 8,
    Left = 9,
    Regions = 10,
    GameList = 11,
    LobbyStatistics = 12,
    AppStatistics = 13,
    PropertiesSet = 14,
    Rejoining = 15,
    Rejoined = 16,
    RejoinFailed = 17,
};

// Why the road ended (Disconnected's code); the numbers of TARKO_REASON_*.
enum class DisconnectReason : std::uint8_t {
    Caller = 1,
    Timeout = 2,
    Server = 3,
    Refused = 4,
    Authentication = 5,
    Protocol = 6,
    Address = 7,
    Network = 8,
};

// The fields each kind fills are listed with tarko_client_event in
// tarko/client.h; the others keep their defaults.
struct ClientEvent {
    EventKind kind = EventKind::Error;
    std::int32_t actor = 0;
    std::uint8_t code = 0;
    std::string game_id;
    std::int32_t return_code = 0;
    std::string message;
    ser::Value content;           // custom content, properties, lists
    ser::Value actor_properties;  // Joined: actor number -> properties; ActorJoined: the newcomer's
    std::int32_t target_actor = 0;
    std::int32_t master_client = 0;
    std::vector<std::int32_t> actors;
    std::uint8_t channel = 0;
    bool reliable = true;
    // ActorLeft: the actor only went inactive (its seat is kept).
    bool inactive = false;
    // Rejoined: how many of the events it missed the server could not keep
    // (the oldest ones).
    std::int32_t missed_dropped = 0;
};

}  // namespace tarko::client
