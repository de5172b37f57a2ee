/*
 * Turns a heartbeat into an event record and back. The writer splits the servers into three
 * parallel arrays with two totals beside them, and the reader rebuilds server i from slot i of
 * each array. The reader takes a record whole or not at all: one bad field or entry gives nullopt.
 */
#include "cluster/heartbeat.hpp"

#include <limits>

#include "cluster/cluster_frame.hpp"

namespace server::cluster {
namespace {

using tarko::ser::Value;

// Writer and reader share these keys, so nodes exchanging heartbeats must agree on the numbers.
constexpr std::uint8_t kAddresses = 1;
constexpr std::uint8_t kPorts = 2;
constexpr std::uint8_t kServerPlayers = 3;
constexpr std::uint8_t kPlayers = 4;
constexpr std::uint8_t kGames = 5;

// Counts travel as signed 32-bit values, so larger ones are sent as 2147483647. A plain cast would
// turn 3000000000 negative, and read_heartbeat refuses negative counts.
std::int32_t clamp32(std::uint32_t value) {
    return static_cast<std::int32_t>(
        std::min<std::uint32_t>(value, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

tarko::ser::EventMessage heartbeat_record(const Heartbeat& heartbeat) {
    tarko::ser::EventMessage record;
    record.code = kHeartbeatKind;
    std::vector<std::string> addresses;
    std::vector<std::int32_t> ports;
    std::vector<std::int32_t> players;
    for (const auto& server : heartbeat.servers) {
        addresses.push_back(server.address);
        ports.push_back(server.port);
        players.push_back(clamp32(server.players));
    }
    record.parameters[kAddresses] = Value(std::move(addresses));
    record.parameters[kPorts] = Value(std::move(ports));
    record.parameters[kServerPlayers] = Value(std::move(players));
    record.parameters[kPlayers] = Value(clamp32(heartbeat.players));
    record.parameters[kGames] = Value(clamp32(heartbeat.games));
    return record;
}

std::optional<Heartbeat> read_heartbeat(const tarko::ser::EventMessage& record) {
    const auto& p = record.parameters;
    const auto* addresses = p.find_parameter(kAddresses).get_if<std::vector<std::string>>();
    const auto* ports = p.find_parameter(kPorts).get_if<std::vector<std::int32_t>>();
    const auto* players = p.find_parameter(kServerPlayers).get_if<std::vector<std::int32_t>>();
    const auto* total = p.find_parameter(kPlayers).get_if<std::int32_t>();
    const auto* games = p.find_parameter(kGames).get_if<std::int32_t>();
    // The sizes must match because the loop below indexes all three arrays by the addresses'
    // index. Three empty arrays pass and give a heartbeat without servers.
    if (record.code != kHeartbeatKind || addresses == nullptr || ports == nullptr ||
        players == nullptr || total == nullptr || games == nullptr ||
        ports->size() != addresses->size() || players->size() != addresses->size() || *total < 0 ||
        *games < 0)
        return std::nullopt;
    Heartbeat heartbeat;
    for (std::size_t i = 0; i < addresses->size(); ++i) {
        // Tested before narrowing: 65536 cast to 16 bits would pass as port 0.
        if ((*ports)[i] < 0 || (*ports)[i] > 65535 || (*players)[i] < 0)
            return std::nullopt;
        heartbeat.servers.push_back({(*addresses)[i], static_cast<std::uint16_t>((*ports)[i]),
                                     static_cast<std::uint32_t>((*players)[i])});
    }
    heartbeat.players = static_cast<std::uint32_t>(*total);
    heartbeat.games = static_cast<std::uint32_t>(*games);
    return heartbeat;
}

}  // namespace server::cluster
