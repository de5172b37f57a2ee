#pragma once
// Readable failure output for configuration records in test assertions.

#include <ostream>

#include "config/config.hpp"

inline void PrintTo(const ServerManagerConfig& config, std::ostream* os) {
    *os << "{servers: [";
    for (const auto& s : config.servers) {
        *os << "{" << server_type_name(s.type) << " port " << s.port << " unsolicited "
            << s.allow_unsolicited << " subprocess " << s.subprocess << " elsewhere "
            << s.served_elsewhere << " stun '" << s.stun_host << "':" << s.stun_port
            << " external '" << s.external_address << "' proxies [";
        for (const auto& p : s.proxies) {
            *os << proxy_protocol_name(p.protocol) << " '" << p.address << "' ";
        }
        *os << "] extra " << s.extra_strings.size() << " remote " << s.remote << "} ";
    }
    *os << "], regions: [";
    for (const auto& r : config.regions)
        *os << "'" << r << "' ";
    *os << "], ipv6 " << config.enable_ipv6 << ", no banner " << config.no_banner
        << ", max connections " << config.max_connections << ", max game peers "
        << config.max_game_peers << ", tick budget " << config.tick_time_budget << ", settings '"
        << config.settings_database << "', http ";
    if (config.http) {
        *os << "{" << config.http->enabled << " '" << config.http->address
            << "':" << config.http->port << "}";
    } else {
        *os << "absent";
    }
    if (config.cluster) {
        *os << ", cluster {'" << config.cluster->redis_host << "':" << config.cluster->redis_port
            << " channel '" << config.cluster->channel << "' node '" << config.cluster->node
            << "'}";
    }
    *os << ", game server choice " << static_cast<int>(config.game_server_choice)
        << ", limits {send queue " << config.limits.send_queue_bytes << ", half-open "
        << config.limits.half_open_per_port << "/" << config.limits.half_open_per_address << "/"
        << config.limits.half_open_per_prefix << ", key exchanges "
        << config.limits.key_exchanges_per_address << "/"
        << config.limits.key_exchange_burst_per_address << ", backlog "
        << config.limits.missed_events_per_actor << "/" << config.limits.missed_bytes_per_actor
        << "}}";
}
