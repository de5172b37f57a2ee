#pragma once
// What the admin API reads of the process that hosts it, beyond the world and
// the client registry: the loop's busy and idle statistics, the traffic of
// each listening port. The server manager provides it; tests give their own.

#include <cstdint>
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
};

// Time the loop spent working and waiting since it started.
struct LoopTotals {
    std::uint64_t busy_us = 0;
    std::uint64_t idle_us = 0;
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
};

}  // namespace server
