#include "config/config.hpp"

namespace {

constexpr std::string_view kUnknownName = "Unknown???";

}  // namespace

std::string_view server_type_name(ServerType type) {
    switch (type) {
        case ServerType::NameServer:
            return "NameServer";
        case ServerType::MasterServer:
            return "MasterServer";
        case ServerType::GameServer:
            return "GameServer";
    }
    // Reached when a number cast to the enum matches no enumerator.
    return kUnknownName;
}

std::string_view proxy_protocol_name(ProxyProtocol protocol) {
    switch (protocol) {
        case ProxyProtocol::UDP:
            return "UDP";
        case ProxyProtocol::TCP:
            return "TCP";
        case ProxyProtocol::WebSocket:
            return "WebSocket";
    }
    return kUnknownName;
}

std::optional<ServerType> server_type_from_name(std::string_view name) {
    for (const ServerType type : kServerTypes) {
        if (server_type_name(type) == name)
            return type;
    }
    return std::nullopt;
}

std::optional<ProxyProtocol> proxy_protocol_from_name(std::string_view name) {
    for (auto protocol : {ProxyProtocol::UDP, ProxyProtocol::TCP, ProxyProtocol::WebSocket}) {
        if (proxy_protocol_name(protocol) == name)
            return protocol;
    }
    return std::nullopt;
}
