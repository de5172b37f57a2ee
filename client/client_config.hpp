#pragma once
// What a road client is created with, and its checks: the C interface's
// tarko_client_config in C++ form, plus what only the project's own tools
// ask for.

#include <cstdint>
#include <optional>
#include <string>

namespace tarko::client {

inline constexpr std::uint32_t kDefaultTimeoutMs = 10000;
inline constexpr std::uint32_t kDefaultRejoinAttempts = 5;
inline constexpr std::uint32_t kMaxRejoinAttempts = 100;
inline constexpr std::uint32_t kDefaultRejoinBackoffMs = 500;
inline constexpr std::uint32_t kMaxRejoinBackoffMs = 60'000;

struct ClientConfig {
    std::string name_server;  // "host:port"
    std::string app_id;
    std::optional<std::string> app_version;
    std::string user_id;  // empty: the server makes one up
    std::uint8_t protocol_minor = 8;  // 8 (GpBinaryV18) or 6 (GpBinaryV16)
    bool encrypt = false;
    std::string region;  // empty: the master server the name server names
    std::string lobby_name;
    std::uint8_t lobby_type = 0;
    std::uint32_t timeout_ms = kDefaultTimeoutMs;
    // An authentication provider to vouch for the player (0: anonymous), with
    // its parameters (URL query form) and data, as the provider expects them.
    std::uint8_t auth_type = 0;
    std::string auth_parameters;
    std::string auth_data;
    // After the game server stopped answering while in a room: travel again
    // from the name server and rejoin the room's actor, in at most
    // rejoin_attempts journeys; the second waits rejoin_backoff_ms, each
    // further one twice as long as the one before (at most 30 s).
    bool auto_rejoin = false;
    std::uint32_t rejoin_attempts = kDefaultRejoinAttempts;
    std::uint32_t rejoin_backoff_ms = kDefaultRejoinBackoffMs;

    // Ask the name server for its regions before authenticating (one more
    // round trip); a region choice needs it.
    bool ask_regions = true;
    // Refuse to travel to any address but this machine's (a load tool's
    // safety catch).
    bool loopback_only = false;
    // "host:port" of a game server that admits unsolicited clients: start
    // there, authenticated by application id, instead of at a name server.
    std::string direct_game_server;
};

inline constexpr std::size_t kMaxAppIdLength = 32;

// Why `config` cannot be used, or nothing when it can.
std::optional<std::string> check_config(const ClientConfig& config);

}  // namespace tarko::client
