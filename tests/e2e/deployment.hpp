#pragma once
// The server deployed the ways operators deploy it: one process, servers in
// child processes, or two cluster nodes sharing a redis-server of the test's
// own. Every topology serves the three roles on ports of its own, with the
// same regions, so one client journey runs unchanged against each and must
// get the same answers. The output of every process is read all the time (a
// long test would otherwise fill a pipe and stall a server that logs).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "redis_process.hpp"
#include "server_process.hpp"

namespace tarko::e2e {

enum class Topology {
    OneProcess,
    GameServerInAChild,
    MasterAndGameServerInChildren,
    TwoGameServersInChildren,
    // Node A: name and master server; node B: the game server.
    TwoClusterNodes,
};

// The name of a topology as a test name shows it.
std::string topology_name(Topology topology);
void PrintTo(Topology topology, std::ostream* out);

// The regions every deployment configures, and so every name server lists.
const std::vector<std::string>& deployment_regions();

struct DeploymentOptions {
    // Rows of a settings database that every process (every node) opens;
    // empty for none.
    std::string settings_sql;
    // The admin HTTP server of the process that runs the master server
    // (node A of a cluster always has it).
    bool admin_http = false;
};

class Deployment {
public:
    Deployment(Topology topology, DeploymentOptions options = {});
    Deployment(const Deployment&) = delete;
    Deployment& operator=(const Deployment&) = delete;
    ~Deployment();

    // False when the topology needs a program this machine lacks
    // (redis-server for the cluster; scripts/install-deps installs it).
    static bool available(Topology topology);

    // Waits until every server of every process listens and, in a
    // cluster, until node A hears node B serve its game server.
    bool started();

    Topology topology() const { return topology_; }
    std::uint16_t name_port() const { return name_port_; }
    std::uint16_t master_port() const { return master_port_; }
    const std::vector<std::uint16_t>& game_ports() const { return game_ports_; }
    std::string master_address() const;
    // "127.0.0.1:<port>" of every game server, in configuration order.
    std::vector<std::string> game_addresses() const;
    bool is_game_address(const std::string& address) const;
    // The admin port of the process that runs the master server, once
    // started() succeeded; 0 without the admin server.
    std::uint16_t master_admin_port() const { return master_admin_port_; }

    // For a failing test: every warning and error line the processes wrote,
    // then the last lines of each.
    std::string report();
    // Waits until some process has written a line holding `needle`.
    bool wait_output(std::string_view needle, std::chrono::milliseconds patience = kPatience);

private:
    std::string main_config() const;
    void read_continuously();
    bool cluster_serving();

    Topology topology_;
    DeploymentOptions options_;
    std::uint16_t name_port_ = 0;
    std::uint16_t master_port_ = 0;
    std::vector<std::uint16_t> game_ports_;
    std::uint16_t admin_port_ = 0;  // of the main process (node A)
    std::uint16_t master_admin_port_ = 0;
    std::unique_ptr<RedisProcess> redis_;

    std::mutex mutex_;  // guards the processes' output
    std::vector<std::unique_ptr<ServerProcess>> processes_;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
};

}  // namespace tarko::e2e
