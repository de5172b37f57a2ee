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
    // The library's clock wraps after 49 days: a day is far inside it.
    if (config.auto_rejoin && (config.rejoin_patience_ms == 0 || config.rejoin_patience_ms > kMaxRejoinPatienceMs))
        return "the rejoin patience must be 1 ms to a day (86400000 ms)";
    return std::nullopt;
}

}  // namespace tarko::client
