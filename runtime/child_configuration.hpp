#pragma once
// The configuration record a parent hands to the child that runs one of its
// servers, and the child's wait for it. The child binds only that server and
// knows every other one by address; it gets the parent's limits as the parent
// took them over, the settings database read-only, the default regions and,
// when the parent has an HTTP block, a port of its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace server {

class IpcChannel;

// The parent's configuration as its manager took it over.
struct ParentConfiguration {
    const std::vector<ServerConfig>& servers;
    bool enable_ipv6 = true;
    std::int32_t max_connections = 0;
    std::uint8_t max_game_peers = 0;
    std::uint32_t tick_time_budget = 0;  // 0xFFFFFFFF: no budget
    const std::string& settings_database;
    const std::optional<HttpServerConfig>& http;
    bool disconnect_clients_on_stop = false;
    std::int32_t auth_provider_timeout_ms = 2000;
    std::string auth_provider_ca_file{};
    std::int32_t auth_provider_max_pending = 1000;
    LimitsConfig limits{};
};

// The record for the child serving `served`, whose channel has the
// descriptor `channel_descriptor` in the parent (its low 16 bits move the
// child's HTTP port off the parent's).
ServerManagerConfig child_configuration(const ParentConfiguration& parent,
                                        const ServerConfig& served, int channel_descriptor);

// Waits on the parent channel for the configuration record (the first
// message) and decodes it. Throws IpcError when the channel breaks,
// std::runtime_error "Unexpected IPC message type during subprocess
// initialization" for another first message, "Failed to decode
// ServerManagerConfig from IPC: <why>" for a record that does not decode,
// and the drop reason for a frame that cannot be read.
ServerManagerConfig receive_configuration(IpcChannel& parent);

}  // namespace server
