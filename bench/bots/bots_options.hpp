#pragma once
// The command line of tarko-bots, checked: every count and time is bounded
// and every address must be a loopback address.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "enet/endpoint.hpp"

namespace tarko::bots {

enum class JoinMode : std::uint8_t { ById, Random };
enum class Receivers : std::uint8_t { Others = 0, All = 1, MasterClient = 2 };

struct BotsOptions {
    // Exactly one of the two: the whole road from a name server, or straight
    // to a game server that admits unsolicited clients.
    std::optional<enet::EnetEndpoint> name_server;
    std::optional<enet::EnetEndpoint> game_server;
    std::string app_id = "bots";
    // Authentication with a provider: ClientAuthenticationType (0: anonymous)
    // and its parameters (URL query form; "{player}" becomes the player's
    // number) and data (a string).
    std::uint8_t auth_type = 0;
    std::string auth_parameters;
    std::string auth_data;
    std::uint32_t players = 16;
    std::uint32_t room_size = 16;
    JoinMode join = JoinMode::ById;
    double rate = 20;  // events per second per player; 0 with --idle
    bool reliable = false;
    std::uint32_t payload = 32;
    Receivers receivers = Receivers::Others;
    std::uint32_t seconds = 10;
    double v16_share = 0;
    double encrypt_share = 0;
    bool burst = false;         // every player raises in the same instant
    double churn_seconds = 0;   // mean stay in a room before leaving and coming back; 0 off
    // Mean stay before the connection drops without a word and the player
    // rejoins its seat (reliable, numbered events); 0 off.
    double rejoin_seconds = 0;
    std::int32_t player_ttl_ms = 0;  // the rooms' player TTL; 0: none (30000 with rejoin)
    std::uint32_t away_ms = 7000;    // how long a dropped player stays away
    std::uint32_t workers = 0;  // 0: as many as the descriptor limit needs
    std::uint32_t join_concurrency = 256;  // journeys under way at once, per worker
    std::uint32_t join_timeout_seconds = 60;
    std::uint32_t drain_ms = 2000;
    int server_pid = 0;
    bool json = false;
    bool baseline = true;
    bool progress = true;
};

inline constexpr std::uint32_t kMaxPlayers = 40000;
inline constexpr std::uint32_t kMaxSeconds = 3600;
inline constexpr double kMaxRate = 1000;
inline constexpr std::uint32_t kMaxPayload = 1000;

// The options, or an error text for the user.
struct ParsedOptions {
    std::optional<BotsOptions> options;
    std::string error;
};
ParsedOptions parse_options(int argc, char** argv);

// "host:port" or "[v6]:port" with a loopback literal (or "localhost");
// nothing for anything else.
std::optional<enet::EnetEndpoint> loopback_endpoint(std::string_view text);

std::string_view usage();

}  // namespace tarko::bots
