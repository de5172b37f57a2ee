#include "server/admin/admin_metrics.hpp"

#include <fmt/format.h>

#include "server/auth/auth_providers.hpp"
#include "server/client_registry.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/world.hpp"

namespace server {
namespace {

class Exposition {
public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_ += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
    }
    void sample(std::string_view name, std::uint64_t value) {
        text_ += fmt::format("{} {}\n", name, value);
    }
    void sample(std::string_view name, double value) {
        text_ += fmt::format("{} {}\n", name, value);
    }
    // Role names and port numbers need no escaping.
    void port_sample(std::string_view name, const PortStatus& port, std::uint64_t value) {
        text_ +=
            fmt::format("{}{{port=\"{}\",role=\"{}\"}} {}\n", name, port.port, port.role, value);
    }
    // With one more label, whose values are fixed words.
    void port_sample(std::string_view name, const PortStatus& port, std::string_view label,
                     std::string_view value, std::uint64_t sample) {
        text_ += fmt::format("{}{{port=\"{}\",role=\"{}\",{}=\"{}\"}} {}\n", name, port.port,
                             port.role, label, value, sample);
    }
    void role_sample(std::string_view name, std::string_view role, std::uint64_t value) {
        text_ += fmt::format("{}{{role=\"{}\"}} {}\n", name, role, value);
    }
    void label_sample(std::string_view name, std::string_view label, std::string_view value,
                      std::uint64_t sample) {
        text_ += fmt::format("{}{{{}=\"{}\"}} {}\n", name, label, escaped(value), sample);
    }
    // Label values from fixed vocabularies (kinds, results, bounds).
    void labels_sample(std::string_view name, std::string_view labels, std::uint64_t value) {
        text_ += fmt::format("{}{{{}}} {}\n", name, labels, value);
    }
    void labels_sample(std::string_view name, std::string_view labels, double value) {
        text_ += fmt::format("{}{{{}}} {}\n", name, labels, value);
    }
    std::string take() { return std::move(text_); }

private:
    // Label values are operator-chosen texts (node names).
    static std::string escaped(std::string_view text) {
        std::string out;
        for (const char c : text) {
            // A quote would end the label value early and a backslash would start an escape, so
            // both get a backslash in front: a"b becomes a\"b.
            if (c == '\\' || c == '"')
                out += '\\';
            // A raw newline would split the sample over two lines, so it is written as a backslash
            // and the letter n.
            if (c == '\n') {
                out += "\\n";
                continue;
            }
            out += c;
        }
        return out;
    }

    std::string text_;
};

struct WorldCounts {
    std::uint64_t apps = 0;
    std::uint64_t games = 0;
    std::uint64_t actors = 0;
    std::uint64_t inactive_actors = 0;
};

WorldCounts count_world(World& world) {
    WorldCounts counts;
    for (const auto& [key, weak] : world.apps) {
        const auto app = weak.lock();
        if (!app)
            continue;
        ++counts.apps;
        for (const auto& [id, weak_game] : app->games) {
            if (const auto game = weak_game.lock()) {
                ++counts.games;
                counts.actors += game->actors.size();
                counts.inactive_actors += game->inactive_count();
            }
        }
    }
    return counts;
}

}  // namespace

std::string metrics_text(AdminSource& source) {
    ServerContext& context = source.context();
    const auto ports = source.ports();
    Exposition out;

    out.family("tarko_port_up", "gauge", "Whether the configured UDP port is bound and served.");
    for (const auto& port : ports)
        out.port_sample("tarko_port_up", port, port.listening ? 1 : 0);
    out.family("tarko_clients_connected", "gauge", "Transport clients connected per port.");
    for (const auto& port : ports)
        out.port_sample("tarko_clients_connected", port, port.clients);
    out.family("tarko_handlers", "gauge", "Clients with a role handler, per role.");
    for (const ServerType role :
         {ServerType::NameServer, ServerType::MasterServer, ServerType::GameServer})
        out.role_sample("tarko_handlers", server_type_name(role), context.clients().count(role));

    out.family("tarko_datagrams_received_total", "counter", "UDP datagrams received per port.");
    for (const auto& port : ports)
        out.port_sample("tarko_datagrams_received_total", port, port.datagrams_in);
    out.family("tarko_datagrams_sent_total", "counter", "UDP datagrams sent per port.");
    for (const auto& port : ports)
        out.port_sample("tarko_datagrams_sent_total", port, port.datagrams_out);
    out.family("tarko_received_bytes_total", "counter", "UDP payload bytes received per port.");
    for (const auto& port : ports)
        out.port_sample("tarko_received_bytes_total", port, port.bytes_in);
    out.family("tarko_sent_bytes_total", "counter", "UDP payload bytes sent per port.");
    for (const auto& port : ports)
        out.port_sample("tarko_sent_bytes_total", port, port.bytes_out);

    out.family("tarko_half_open_connections", "gauge",
               "Connections per port that asked but have not completed the handshake.");
    for (const auto& port : ports)
        out.port_sample("tarko_half_open_connections", port, port.half_open);
    out.family("tarko_handshakes_refused_total", "counter",
               "Handshakes per port that did not complete: every id held (no_free_id), a "
               "completion that did not echo the server's reply (bad_proof), timed out "
               "(expired).");
    for (const auto& port : ports) {
        out.port_sample("tarko_handshakes_refused_total", port, "reason", "no_free_id",
                        port.abuse.refused_no_free_id);
        out.port_sample("tarko_handshakes_refused_total", port, "reason", "bad_proof",
                        port.abuse.refused_bad_proof);
        out.port_sample("tarko_handshakes_refused_total", port, "reason", "expired",
                        port.abuse.half_open_expired);
    }
    out.family("tarko_half_open_evictions_total", "counter",
               "Half-open connections that made room for a newer one, by the bound that was "
               "full: per source address, per network prefix, per port.");
    for (const auto& port : ports) {
        out.port_sample("tarko_half_open_evictions_total", port, "scope", "address",
                        port.abuse.evicted_by_address);
        out.port_sample("tarko_half_open_evictions_total", port, "scope", "prefix",
                        port.abuse.evicted_by_prefix);
        out.port_sample("tarko_half_open_evictions_total", port, "scope", "port",
                        port.abuse.evicted_by_port);
    }
    out.family("tarko_send_queue_cuts_total", "counter",
               "Connections cut for falling behind: send queue over its byte limit (bytes) or "
               "not drained for a minute (backlog).");
    for (const auto& port : ports) {
        out.port_sample("tarko_send_queue_cuts_total", port, "reason", "bytes",
                        port.abuse.send_queue_cuts);
        out.port_sample("tarko_send_queue_cuts_total", port, "reason", "backlog",
                        port.abuse.send_backlog_cuts);
    }

    const WorldCounts world = count_world(context.world());
    out.family("tarko_apps", "gauge", "Live applications.");
    out.sample("tarko_apps", world.apps);
    out.family("tarko_games", "gauge", "Live games.");
    out.sample("tarko_games", world.games);
    out.family("tarko_actors", "gauge", "Actors in live games.");
    out.sample("tarko_actors", world.actors);

    const ServiceCounters& counters = context.world().counters;
    out.family("tarko_events_relayed_total", "counter", "Event messages relayed to actors.");
    out.sample("tarko_events_relayed_total", counters.events_relayed);
    out.family("tarko_key_exchanges_total", "counter", "Key exchanges answered.");
    out.sample("tarko_key_exchanges_total", counters.key_exchanges);
    out.family("tarko_authentications_refused_total", "counter", "Authentications refused.");
    out.sample("tarko_authentications_refused_total", counters.refused_authentications);
    out.family("tarko_key_exchanges_refused_total", "counter",
               "Key exchanges refused for coming too often from a connection or an address.");
    out.sample("tarko_key_exchanges_refused_total", counters.refused_key_exchanges);
    out.family("tarko_connections_without_init_total", "counter",
               "Connections dropped for sending no Init in time.");
    out.sample("tarko_connections_without_init_total", counters.connections_without_init);
    if (const auto admin = source.admin_server()) {
        out.family("tarko_admin_evictions_total", "counter",
                   "Admin connections closed to make room for a newer one.");
        out.sample("tarko_admin_evictions_total", admin->evictions);
        out.family("tarko_admin_refused_total", "counter",
                   "Admin connections refused because their address held its limit.");
        out.sample("tarko_admin_refused_total", admin->refused);
    }
    out.family("tarko_inactive_actors", "gauge",
               "Actors whose players are away, their seats kept (the game's player TTL).");
    out.sample("tarko_inactive_actors", world.inactive_actors);
    out.family("tarko_actors_inactive_total", "counter", "Actors that went inactive.");
    out.sample("tarko_actors_inactive_total", counters.actors_made_inactive);
    out.family("tarko_rejoins_total", "counter", "Players back in the seats their actors kept.");
    out.sample("tarko_rejoins_total", counters.rejoins);
    out.family("tarko_takeovers_total", "counter",
               "Actors taken over by another connection of their player.");
    out.sample("tarko_takeovers_total", counters.takeovers);
    out.family("tarko_inactive_expiries_total", "counter",
               "Inactive actors removed when their player TTL passed.");
    out.sample("tarko_inactive_expiries_total", counters.inactive_expiries);
    out.family("tarko_missed_events_dropped_total", "counter",
               "Events an inactive actor missed that its backlog could not keep.");
    out.sample("tarko_missed_events_dropped_total", counters.backlog_drops);

    const ProviderStats& providers = context.auth_providers().stats();
    out.family("tarko_auth_provider_calls_total", "counter",
               "Authentication provider checks by kind of provider and result.");
    for (std::size_t kind = 0; kind < kProviderKinds; ++kind) {
        for (std::size_t result = 0; result < kProviderResults; ++result) {
            out.labels_sample(
                "tarko_auth_provider_calls_total",
                fmt::format("kind=\"{}\",result=\"{}\"",
                            provider_kind_label(static_cast<ProviderKind>(kind)),
                            provider_result_label(static_cast<ProviderResult>(result))),
                providers.calls[kind][result]);
        }
    }
    out.family("tarko_auth_provider_seconds", "histogram",
               "Time a provider took to answer: a token's check, a backend's call.");
    for (std::size_t kind = 0; kind < kProviderKinds; ++kind) {
        const auto label = provider_kind_label(static_cast<ProviderKind>(kind));
        const LatencyHistogram& latency = providers.latency[kind];
        for (std::size_t i = 0; i < LatencyHistogram::kBounds.size(); ++i)
            out.labels_sample("tarko_auth_provider_seconds_bucket",
                              fmt::format("kind=\"{}\",le=\"{}\"", label,
                                          LatencyHistogram::kBounds[i]),
                              latency.counts[i]);
        out.labels_sample("tarko_auth_provider_seconds_bucket",
                          fmt::format("kind=\"{}\",le=\"+Inf\"", label), latency.counts.back());
        out.labels_sample("tarko_auth_provider_seconds_sum", fmt::format("kind=\"{}\"", label),
                          latency.sum_seconds);
        out.labels_sample("tarko_auth_provider_seconds_count", fmt::format("kind=\"{}\"", label),
                          latency.counts.back());
    }
    out.family("tarko_auth_provider_pending", "gauge",
               "Clients waiting for an authentication backend's answer.");
    out.sample("tarko_auth_provider_pending", static_cast<std::uint64_t>(context.auth_providers().pending()));

    const LoopTotals loop = source.loop_totals();
    out.family("tarko_loop_busy_seconds_total", "counter", "Time the loop spent working.");
    out.sample("tarko_loop_busy_seconds_total", static_cast<double>(loop.busy_us) / 1e6);
    out.family("tarko_loop_idle_seconds_total", "counter", "Time the loop spent waiting.");
    out.sample("tarko_loop_idle_seconds_total", static_cast<double>(loop.idle_us) / 1e6);

    if (const auto cluster = source.cluster()) {
        out.family("tarko_cluster_connected", "gauge", "Whether the node is connected to Redis.");
        out.sample("tarko_cluster_connected", std::uint64_t{cluster->state == "connected"});
        out.family("tarko_cluster_records_sent_total", "counter",
                   "Records published on the cluster channel.");
        out.sample("tarko_cluster_records_sent_total", cluster->records_out);
        out.family("tarko_cluster_records_received_total", "counter",
                   "Records of other nodes received.");
        out.sample("tarko_cluster_records_received_total", cluster->records_in);
        out.family("tarko_cluster_records_bad_total", "counter",
                   "Malformed records on the cluster channel, dropped.");
        out.sample("tarko_cluster_records_bad_total", cluster->records_bad);
        out.family("tarko_cluster_queued_records", "gauge", "Records waiting to be published.");
        out.sample("tarko_cluster_queued_records", cluster->queued);
        out.family("tarko_cluster_records_dropped_total", "counter",
                   "Records dropped from the full outgoing queue.");
        out.label_sample("tarko_cluster_records_dropped_total", "kind", "game",
                         cluster->game_records_dropped);
        out.label_sample("tarko_cluster_records_dropped_total", "kind", "client",
                         cluster->client_records_dropped);
        out.family("tarko_cluster_node_up", "gauge", "Other nodes heard within the time-out.");
        for (const auto& node : cluster->nodes)
            out.label_sample("tarko_cluster_node_up", "node", node.name, node.alive ? 1 : 0);
    }
    return out.take();
}

}  // namespace server
