#pragma once
// What the admin API reads of the process that hosts it, beyond the world and
// the client registry: the loop's busy and idle statistics, the traffic of
// each listening port. The server manager provides it; tests give their own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace server {

class ServerContext;

enum class LoadSeries : std::uint8_t { BusyTime, IdleTime };

// Smallest, average (fraction dropped) and largest sample of a window, in
// microseconds; all 0 for an empty window.
struct LoadWindow {
    std::uint32_t min = 0;
    std::uint32_t avg = 0;
    std::uint32_t max = 0;
};

// What a port's transport refused, evicted and cut since it started.
struct PortAbuse {
    std::uint64_t refused_no_free_id = 0;
    std::uint64_t refused_bad_proof = 0;
    std::uint64_t half_open_expired = 0;
    std::uint64_t evicted_by_address = 0;
    std::uint64_t evicted_by_prefix = 0;
    std::uint64_t evicted_by_port = 0;
    std::uint64_t send_queue_cuts = 0;
    std::uint64_t send_backlog_cuts = 0;
};

// One configured port of this process.
struct PortStatus {
    std::uint16_t port = 0;
    std::string role;  // "NameServer", "MasterServer", "GameServer"
    bool listening = false;
    std::uint64_t clients = 0;  // transport peers
    std::uint64_t datagrams_in = 0;
    std::uint64_t datagrams_out = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
    // Connections that asked but have not completed the handshake.
    std::uint64_t half_open = 0;
    PortAbuse abuse{};
};

// The admin HTTP server's own bounds at work.
struct AdminServerStatus {
    std::uint64_t evictions = 0;  // connections closed to make room
    std::uint64_t refused = 0;    // connections refused (their address was at its limit)
};

// Time the loop spent working and waiting since it started.
struct LoopTotals {
    std::uint64_t busy_us = 0;
    std::uint64_t idle_us = 0;
};

// Another node of the cluster as this node last heard of it.
struct ClusterNodeStatus {
    std::string name;
    bool alive = false;
    std::int64_t silent_ms = 0;
    std::vector<std::string> addresses;
    std::uint64_t players = 0;
    std::uint64_t games = 0;
    std::uint64_t records_in = 0;
};

// This process as a node of a cluster.
struct ClusterStatus {
    std::string node;
    std::string channel;
    std::string redis;  // host:port
    std::string state;  // "connecting", "connected", "retrying"
    std::uint64_t records_out = 0;
    std::uint64_t records_in = 0;
    std::uint64_t records_bad = 0;
    std::uint64_t queued = 0;
    std::uint64_t updates_folded = 0;
    std::uint64_t game_records_dropped = 0;
    std::uint64_t client_records_dropped = 0;
    std::vector<ClusterNodeStatus> nodes;
};

class AdminSource {
public:
    virtual ~AdminSource() = default;

    // Applications, games and connected clients.
    virtual ServerContext& context() = 0;
    // The samples of `series` whose age is at most `duration_ms`.
    virtual LoadWindow load_window(LoadSeries series, std::uint32_t duration_ms) = 0;
    // Every port this process is configured to serve, in port order.
    virtual std::vector<PortStatus> ports() = 0;
    virtual LoopTotals loop_totals() = 0;
    // Nullopt when the process is not a node of a cluster.
    virtual std::optional<ClusterStatus> cluster() { return std::nullopt; }
    // Nullopt when no admin HTTP server runs.
    virtual std::optional<AdminServerStatus> admin_server() { return std::nullopt; }
};

}  // namespace server
