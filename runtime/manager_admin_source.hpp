#pragma once
// The admin API's view of a server manager: its world and clients, its busy
// and idle series, and the traffic of its transport servers.

#include "server/admin/admin_source.hpp"

namespace server {

class ServerManager;

class ManagerAdminSource final : public AdminSource {
public:
    explicit ManagerAdminSource(ServerManager& manager) : manager_(manager) {}

    ServerContext& context() override;
    LoadWindow load_window(LoadSeries series, std::uint32_t duration_ms) override;
    std::vector<PortStatus> ports() override;
    LoopTotals loop_totals() override;
    std::optional<ClusterStatus> cluster() override;
    std::optional<AdminServerStatus> admin_server() override;

private:
    ServerManager& manager_;
};

}  // namespace server
