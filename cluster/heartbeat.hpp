#pragma once
// The heartbeat a node publishes every 2 seconds: the servers it serves (by
// public address and port), the players at each of them, its players and its
// games. Other nodes take a node that stays silent for 10 seconds as gone.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ser/message.hpp"

namespace server::cluster {

struct ServedServer {
    std::string address;
    std::uint16_t port = 0;
    std::uint32_t players = 0;

    bool operator==(const ServedServer&) const = default;
};

struct Heartbeat {
    std::vector<ServedServer> servers;
    std::uint32_t players = 0;
    std::uint32_t games = 0;

    bool operator==(const Heartbeat&) const = default;
};

tarko::ser::EventMessage heartbeat_record(const Heartbeat& heartbeat);
// Nullopt when the record does not hold a well-formed heartbeat.
std::optional<Heartbeat> read_heartbeat(const tarko::ser::EventMessage& record);

}  // namespace server::cluster
