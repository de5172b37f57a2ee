#pragma once
// The records a process is configured with: read from config.yml by the
// configuration reader, or received whole from the parent process. Every
// record lists its fields in a fixed order that the IPC struct codec walks,
// so fields must not be reordered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class ServerType : std::int32_t {
    NameServer = 1,
    MasterServer = 2,
    GameServer = 3,
};

enum class ProxyProtocol : std::uint8_t {
    UDP = 0,
    TCP = 1,
    WebSocket = 2,
};

// "NameServer", "MasterServer", "GameServer"; "Unknown???" for any other value.
std::string_view server_type_name(ServerType type);
// "UDP", "TCP", "WebSocket"; "Unknown???" for any other value.
std::string_view proxy_protocol_name(ProxyProtocol protocol);

// Exact, case-sensitive inverse of the name functions above.
std::optional<ServerType> server_type_from_name(std::string_view name);
std::optional<ProxyProtocol> proxy_protocol_from_name(std::string_view name);

// Another public address that reaches the same server through a proxy.
struct ProxyEndpoint {
    ProxyProtocol protocol = ProxyProtocol::TCP;
    std::string address;

    bool operator==(const ProxyEndpoint&) const = default;
};

struct HttpServerConfig {
    bool enabled = false;
    std::string address = "0.0.0.0";
    std::uint16_t port = 5088;
    // Bearer token the admin API asks for; empty: none (the environment
    // variable TARKO_ADMIN_TOKEN may still set one).
    std::string token;

    bool operator==(const HttpServerConfig&) const = default;
};

namespace server {

inline constexpr std::uint16_t kDefaultStunPort = 19302;

// One listening server of the process.
struct ServerConfig {
    ServerType type{};
    std::uint16_t port = 0;
    bool allow_unsolicited = false;
    bool subprocess = false;
    // Set in the copies a parent sends to a child for every server that the
    // child must know about but not bind.
    bool served_elsewhere = false;
    std::string stun_host;  // empty: no NAT punching
    std::uint16_t stun_port = kDefaultStunPort;
    std::string external_address;
    std::vector<ProxyEndpoint> proxies;
    // Carried along with the record; never set from the file.
    std::vector<std::string> extra_strings;

    bool operator==(const ServerConfig&) const = default;
};

}  // namespace server

struct ServerManagerConfig {
    std::vector<server::ServerConfig> servers;
    std::vector<std::string> regions;
    bool enable_ipv6 = true;
    bool no_banner = false;
    std::int32_t max_connections = 0;
    std::int32_t max_game_peers = 0;
    std::int32_t tick_time_budget = 2000;
    std::string settings_database;
    std::optional<HttpServerConfig> http;
    // On SIGTERM or SIGINT, send every connected client a Disconnect before
    // the process ends (otherwise clients learn of it by their time-out).
    bool disconnect_clients_on_stop = false;

    bool operator==(const ServerManagerConfig&) const = default;
};
