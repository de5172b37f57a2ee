#pragma once
// The records a process is configured with: read from config.yml by the
// configuration reader, or received whole from the parent process. Every
// record lists its fields in a fixed order that the IPC struct codec walks,
// so fields must not be reordered.

#include <array>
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

inline constexpr std::array kServerTypes{ServerType::NameServer, ServerType::MasterServer,
                                         ServerType::GameServer};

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
    // Hosted by another node of the cluster (`remote: true`): never bound
    // here, chosen by the address lookups while that node is alive. Also
    // served elsewhere. Not carried to children, which see it as served
    // elsewhere only.
    bool remote = false;

    bool operator==(const ServerConfig&) const = default;
};

}  // namespace server

// How the master server picks the game server of a new game.
enum class GameServerChoice : std::uint8_t {
    Random = 0,       // uniformly among the configured game servers
    LeastLoaded = 1,  // the one with the fewest players (ties at random)
};

// The `Cluster` block: nodes on several machines share games and client
// records through one Redis channel.
struct ClusterConfig {
    std::string redis_host;
    std::uint16_t redis_port = 6379;
    std::string channel = "tarko";
    // Empty in the file: the host name and the process id.
    std::string node;
    // Sent with AUTH when not empty; never logged.
    std::string password;

    bool operator==(const ClusterConfig&) const = default;
};

// The `Limits` block: what one client or one source address may make the
// server hold. Checked when read (see the configuration reader); signed only
// for the record codec that carries them to children, never negative.
struct LimitsConfig {
    // Bytes of memory the messages queued for one connection may take; a
    // client that falls further behind is disconnected. 0: no limit.
    std::int32_t send_queue_bytes = 4 << 20;
    // Connections that asked (a Connect) but have not completed the
    // handshake, per port, per source address and per /24 (IPv4) or /64
    // (IPv6) network; the oldest in a full one makes room for a new one.
    // 0 for the address and network bounds: none.
    std::int32_t half_open_per_port = 32768;
    std::int32_t half_open_per_address = 1024;
    std::int32_t half_open_per_prefix = 8192;
    // The backlog of an inactive actor (a player away, its seat kept): the
    // reliable events it missed, at most this many and this many encoded
    // bytes; beyond, the oldest go. 0: none kept.
    // Key exchanges from one client address across its connections: a
    // burst, then this many a second; beyond, refused. A rate of 0: no bound
    // per address (each connection still has its own).
    std::int32_t key_exchanges_per_address = 64;
    std::int32_t key_exchange_burst_per_address = 256;
    std::int32_t missed_events_per_actor = 1000;
    std::int32_t missed_bytes_per_actor = 1 << 20;

    bool operator==(const LimitsConfig&) const = default;
};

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
    // Not carried to children: the parent speaks for them in the cluster.
    std::optional<ClusterConfig> cluster;
    GameServerChoice game_server_choice = GameServerChoice::Random;
    // On SIGTERM or SIGINT, send every connected client a Disconnect before
    // the process ends (otherwise clients learn of it by their time-out).
    bool disconnect_clients_on_stop = false;
    // The `AuthProviders` block: how long a game's authentication backend
    // may take to answer, the certificate authorities its TLS certificate is
    // checked against (empty: the system's), and how many checks of one
    // application may be under way at once.
    std::int32_t auth_provider_timeout_ms = 2000;
    std::string auth_provider_ca_file;
    std::int32_t auth_provider_max_pending = 1000;
    LimitsConfig limits;

    bool operator==(const ServerManagerConfig&) const = default;
};
