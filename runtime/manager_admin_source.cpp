#include "runtime/manager_admin_source.hpp"

#include <map>

#include "cluster/cluster_node.hpp"
#include "http/http_server.hpp"
#include "runtime/server_manager.hpp"

namespace server {

ServerContext& ManagerAdminSource::context() {
    return manager_;
}

// Any series other than BusyTime reads the idle samples.
LoadWindow ManagerAdminSource::load_window(LoadSeries series, std::uint32_t duration_ms) {
    const StatisticsSeries& samples =
        series == LoadSeries::BusyTime ? manager_.busy_time() : manager_.idle_time();
    // tick() stamps its samples with this same loop clock, so "now" must come from it too; another
    // clock would select the wrong samples.
    const auto window = samples.window(manager_.loop_clock().now(), duration_ms);
    return {window.min, window.avg, window.max};
}

std::vector<PortStatus> ManagerAdminSource::ports() {
    // One entry per port; a port listed twice shares one transport server
    // and is named by its last entry, whose callbacks it runs.
    std::map<std::uint16_t, std::string> roles;
    for (const auto& config : manager_.servers_config()) {
        // A child process answers for the ports it serves on its own admin port.
        if (!config.served_elsewhere && !config.subprocess)
            roles[config.port] = std::string(server_type_name(config.type));
    }
    std::vector<PortStatus> ports;
    for (const auto& [port, role] : roles) {
        PortStatus status;
        status.port = port;
        status.role = role;
        if (const auto* transport = manager_.transport_server(port)) {
            status.listening = transport->socket_fd() >= 0;
            status.clients = transport->peer_count();
            const auto traffic = transport->traffic();
            status.datagrams_in = traffic.datagrams_in;
            status.datagrams_out = traffic.datagrams_out;
            status.bytes_in = traffic.bytes_in;
            status.bytes_out = traffic.bytes_out;
            status.half_open = transport->half_open_count();
            const auto& counters = transport->counters();
            status.abuse = PortAbuse{counters.refused_no_free_id, counters.refused_bad_proof,
                                     counters.half_open_expired,  counters.evicted_by_host,
                                     counters.evicted_by_prefix,  counters.evicted_by_port,
                                     counters.send_queue_cuts,    counters.send_backlog_cuts};
        }
        ports.push_back(std::move(status));
    }
    return ports;
}

std::optional<AdminServerStatus> ManagerAdminSource::admin_server() {
    const HTTPServer* http = manager_.http_server();
    if (http == nullptr)
        return std::nullopt;
    return AdminServerStatus{http->evictions(), http->refused()};
}

// tick() adds its busy time at its end, so a call made while a tick works includes that tick's
// wait but not yet its work.
LoopTotals ManagerAdminSource::loop_totals() {
    return {manager_.busy_total_us(), manager_.idle_total_us()};
}

std::optional<ClusterStatus> ManagerAdminSource::cluster() {
    const cluster::ClusterNode* node = manager_.cluster();
    // No value means this process is no cluster node; a node that knows no others returns a status
    // with an empty list.
    if (node == nullptr)
        return std::nullopt;
    ClusterStatus status;
    const auto& config = node->config();
    status.node = config.node;
    status.channel = config.channel;
    status.redis = config.redis_host + ":" + std::to_string(config.redis_port);
    status.state = std::string(node->state_name());
    const auto counters = node->counters();
    status.records_out = counters.records_out;
    status.records_in = counters.records_in;
    status.records_bad = counters.records_bad;
    status.queued = node->queued();
    status.updates_folded = counters.updates_folded;
    status.game_records_dropped = counters.game_records_dropped;
    status.client_records_dropped = counters.client_records_dropped;
    for (const auto& other : node->nodes()) {
        ClusterNodeStatus entry;
        entry.name = other.name;
        entry.alive = other.alive;
        entry.silent_ms = other.silent_ms;
        // Addresses, players and games date from the node's last heartbeat, so for a silent node
        // they are as old as that heartbeat.
        for (const auto& server : other.last_heartbeat.servers)
            entry.addresses.push_back(server.address);
        entry.players = other.last_heartbeat.players;
        entry.games = other.last_heartbeat.games;
        entry.records_in = other.records_in;
        status.nodes.push_back(std::move(entry));
    }
    return status;
}

}  // namespace server
