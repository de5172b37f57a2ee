#include "runtime/child_configuration.hpp"

#include <stdexcept>
#include <variant>

#include "runtime/ipc_channel.hpp"
#include "runtime/struct_codec.hpp"

namespace server {

ServerManagerConfig child_configuration(const ParentConfiguration& parent,
                                        const ServerConfig& served, int channel_descriptor) {
    ServerManagerConfig config;
    config.enable_ipv6 = parent.enable_ipv6;
    config.max_connections = parent.max_connections;
    config.max_game_peers = parent.max_game_peers;
    config.tick_time_budget = static_cast<std::int32_t>(parent.tick_time_budget);
    config.no_banner = false;
    config.disconnect_clients_on_stop = parent.disconnect_clients_on_stop;
    config.auth_provider_timeout_ms = parent.auth_provider_timeout_ms;
    config.auth_provider_ca_file = parent.auth_provider_ca_file;
    config.auth_provider_max_pending = parent.auth_provider_max_pending;
    config.limits = parent.limits;
    if (!parent.settings_database.empty())
        config.settings_database = parent.settings_database + ":ro";
    if (parent.http) {
        HttpServerConfig http = *parent.http;
        http.port = static_cast<std::uint16_t>(
            parent.http->port + (static_cast<unsigned>(channel_descriptor) & 0xFFFFU));
        config.http = std::move(http);
    }
    config.servers.reserve(parent.servers.size());
    for (const auto& server : parent.servers) {
        ServerConfig copy = server;
        copy.subprocess = false;
        if (copy.port != served.port || copy.type != served.type)
            copy.served_elsewhere = true;
        config.servers.push_back(std::move(copy));
    }
    return config;
}

ServerManagerConfig receive_configuration(IpcChannel& parent) {
    for (;;) {
        // Tested on every round: an invalid channel makes receive return empty and wait_readable
        // return at once, so the loop would spin.
        if (!parent.valid())
            throw IpcError(kIpcConnectionReset);
        auto received = parent.receive();
        if (!received.dropped.empty())
            throw IpcError(received.dropped);
        if (!received.message) {
            // Nothing whole yet: sleep on the descriptor rather than spin.
            parent.wait_readable(-1);
            continue;
        }
        const auto* payload = std::get_if<tarko::ser::PayloadMessage>(&received.message->message);
        if (payload == nullptr)
            throw std::runtime_error(
                "Unexpected IPC message type during subprocess initialization");
        auto decoded = decode_struct<ServerManagerConfig>(payload->value);
        if (!decoded) {
            throw std::runtime_error("Failed to decode ServerManagerConfig from IPC: " +
                                     decoded.error().message);
        }
        return std::move(*decoded);
    }
}

}  // namespace server
