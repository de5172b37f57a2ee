#include "client/client_config.hpp"

#include "client/address.hpp"
#include "server/protocol/wire_codes.hpp"

namespace tarko::client {
namespace {

// The master server knows these lobby types.
bool known_lobby_type(std::uint8_t type) {
    return type == ::server::kDefaultLobbyType || type == ::server::kSqlLobbyType || type == 3;
}

}  // namespace

std::optional<std::string> check_config(const ClientConfig& config) {
    const bool direct = !config.direct_game_server.empty();
    if (!direct && config.name_server.empty())
        return "the name server address is empty";
    const std::string& address = direct ? config.direct_game_server : config.name_server;
    if (!split_host_port(address))
        return "the server address '" + address + "' is not host:port";
    if (config.app_id.empty())
        return "the application id is empty";
    if (config.protocol_minor != 8 && config.protocol_minor != 6)
        return "the protocol must be 18 (GpBinaryV18) or 16 (GpBinaryV16)";
    if (!known_lobby_type(config.lobby_type))
        return "the lobby type must be 0, 2 (SQL) or 3";
    if (config.timeout_ms == 0)
        return "the time-out must be above 0 ms";
    if (config.rejoin_attempts == 0 || config.rejoin_attempts > kMaxRejoinAttempts)
        return "the rejoin attempts must be 1 to 100";
    if (config.rejoin_backoff_ms == 0 || config.rejoin_backoff_ms > kMaxRejoinBackoffMs)
        return "the rejoin backoff must be 1 to 60000 ms";
    return std::nullopt;
}

}  // namespace tarko::client
