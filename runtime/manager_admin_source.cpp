#include "runtime/manager_admin_source.hpp"

#include <map>

#include "runtime/server_manager.hpp"

namespace server {

ServerContext& ManagerAdminSource::context() {
    return manager_;
}

LoadWindow ManagerAdminSource::load_window(LoadSeries series, std::uint32_t duration_ms) {
    const StatisticsSeries& samples =
        series == LoadSeries::BusyTime ? manager_.busy_time() : manager_.idle_time();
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
        }
        ports.push_back(std::move(status));
    }
    return ports;
}

LoopTotals ManagerAdminSource::loop_totals() {
    return {manager_.busy_total_us(), manager_.idle_total_us()};
}

}  // namespace server
