#include "bench/bots/bots_report.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "bench/bots/event_stamp.hpp"

namespace tarko::bots {
namespace {

using nlohmann::json;

struct Figures {
    std::uint64_t players = 0;
    std::uint64_t connected = 0;
    std::uint64_t lost = 0;
    std::uint64_t journeys = 0;
    std::uint64_t journeys_failed = 0;
    double journeys_per_second = 0;
    std::uint64_t events_sent = 0;
    std::uint64_t expected = 0;
    std::uint64_t delivered = 0;
    double loss_percent = 0;
    double deliveries_per_second = 0;
    double p50 = 0, p99 = 0, p999 = 0, max = 0;  // ms
    std::optional<double> cpu;
    std::optional<double> rss_mib;
    std::optional<double> rss_per_player_kib;
    std::optional<double> kernel_drops;
    std::uint64_t client_warnings = 0;
    // --rejoin
    std::uint64_t drops = 0, rejoins = 0, rejoins_failed = 0;
    double rejoins_per_second = 0;
    std::uint64_t owed_delivered = 0, owed_missing = 0, repeated = 0, lost_before_noticed = 0,
                  backlog_dropped = 0;
};

Figures figures(const PhaseResult& r) {
    const auto& s = r.stats;
    Figures f;
    f.players = s.players;
    f.connected = s.in_room;
    f.lost = s.players_lost;
    f.journeys = s.journeys;
    f.journeys_failed = s.journeys_failed;
    if (s.last_journey_end_ns > s.first_journey_start_ns && s.journeys > 0) {
        f.journeys_per_second =
            static_cast<double>(s.journeys) /
            (static_cast<double>(s.last_journey_end_ns - s.first_journey_start_ns) / 1e9);
    }
    f.events_sent = s.events_sent;
    f.expected = s.expected;
    f.delivered = s.delivered;
    if (s.expected > 0 && s.expected > s.delivered)
        f.loss_percent =
            100.0 * static_cast<double>(s.expected - s.delivered) / static_cast<double>(s.expected);
    if (r.window_seconds > 0)
        f.deliveries_per_second = static_cast<double>(s.delivered) / r.window_seconds;
    f.p50 = ms(s.latency.quantile(0.50));
    f.p99 = ms(s.latency.quantile(0.99));
    f.p999 = ms(s.latency.quantile(0.999));
    f.max = ms(s.latency.max());
    f.client_warnings = s.client_transport_warnings;
    f.drops = s.drops;
    f.rejoins = s.rejoins;
    f.rejoins_failed = s.rejoins_failed;
    if (r.window_seconds > 0)
        f.rejoins_per_second = static_cast<double>(s.rejoins) / r.window_seconds;
    f.owed_delivered = s.owed_delivered;
    f.owed_missing = s.owed_missing;
    f.repeated = s.repeated;
    f.lost_before_noticed = s.lost_before_noticed;
    f.backlog_dropped = s.backlog_dropped;
    f.cpu = r.server_cpu_percent;
    if (r.udp_receive_buffer_drops)
        f.kernel_drops = static_cast<double>(*r.udp_receive_buffer_drops);
    if (r.server_rss_kib)
        f.rss_mib = static_cast<double>(*r.server_rss_kib) / 1024.0;
    if (r.server_rss_kib && r.server_rss_before_kib && s.in_room > 0 &&
        *r.server_rss_kib >= *r.server_rss_before_kib) {
        f.rss_per_player_kib = static_cast<double>(*r.server_rss_kib - *r.server_rss_before_kib) /
                               static_cast<double>(s.in_room);
    }
    return f;
}

json to_json(const Figures& f) {
    json j = {
        {"players", f.players},
        {"players_connected", f.connected},
        {"players_lost", f.lost},
        {"journeys", f.journeys},
        {"journeys_failed", f.journeys_failed},
        {"journeys_per_second", f.journeys_per_second},
        {"events_sent", f.events_sent},
        {"deliveries_expected", f.expected},
        {"events_delivered", f.delivered},
        {"loss_percent", f.loss_percent},
        {"deliveries_per_second", f.deliveries_per_second},
        {"latency_ms", {{"p50", f.p50}, {"p99", f.p99}, {"p99.9", f.p999}, {"max", f.max}}},
    };
    json server = json::object();
    if (f.cpu)
        server["cpu_percent"] = *f.cpu;
    if (f.rss_mib)
        server["rss_mib"] = *f.rss_mib;
    if (f.rss_per_player_kib)
        server["rss_per_player_kib"] = *f.rss_per_player_kib;
    j["server"] = server;
    j["client_transport_warnings"] = f.client_warnings;
    if (f.kernel_drops)
        j["udp_receive_buffer_drops"] = static_cast<std::uint64_t>(*f.kernel_drops);
    if (f.drops > 0 || f.rejoins > 0) {
        j["rejoin"] = {
            {"connections_dropped", f.drops},
            {"rejoins", f.rejoins},
            {"rejoins_per_second", f.rejoins_per_second},
            {"rejoins_failed", f.rejoins_failed},
            {"missed_events_delivered", f.owed_delivered},
            {"missed_events_missing", f.owed_missing},
            {"events_repeated", f.repeated},
            {"lost_before_the_server_noticed", f.lost_before_noticed},
            {"backlog_dropped", f.backlog_dropped},
        };
    }
    return j;
}

// Nothing for a zero divisor, as when the relay run lost no player: the table then shows a blank
// and the JSON leaves the key out, instead of an infinity.
std::optional<double> ratio(double a, double b) {
    if (b == 0)
        return std::nullopt;
    return a / b;
}

std::string describe(const BotsOptions& o) {
    if (o.rate == 0)
        return fmt::format("{} players in rooms of {}, idle, {} s", o.players, o.room_size,
                           o.seconds);
    return fmt::format(
        "{} players in rooms of {}, {} {} events/s each, {}-byte content, {}, {} s{}{}{}",
        o.players, o.room_size, o.rate, o.reliable ? "reliable" : "unreliable", o.payload,
        o.burst ? "all in the same instant" : "spread out", o.seconds,
        o.v16_share > 0 ? fmt::format(", {:.0f}% V16", o.v16_share * 100) : "",
        o.encrypt_share > 0 ? fmt::format(", {:.0f}% encrypting", o.encrypt_share * 100) : "",
        o.churn_seconds > 0 ? fmt::format(", churn every {} s", o.churn_seconds)
        : o.rejoin_seconds > 0
            ? fmt::format(", connections drop every {} s, away {} ms, player TTL {} ms",
                          o.rejoin_seconds, o.away_ms, o.player_ttl_ms)
            : "");
}

}  // namespace

std::string summary_text(const BotsOptions& options, const PhaseResult& tarko,
                         const std::optional<PhaseResult>& raw) {
    const auto t = figures(tarko);
    const Figures raw_figures = raw ? figures(*raw) : Figures{};
    const Figures* r = raw ? &raw_figures : nullptr;
    std::string out = fmt::format("tarko-bots: {}\n", describe(options));
    out += fmt::format("{:<26}{:>16}{:>16}{:>10}\n", "", "tarko", r ? "raw relay" : "",
                       r ? "ratio" : "");
    const auto row = [&](const char* name, double tv, std::optional<double> rv,
                         const char* format) {
        const auto text = [&](double v) { return fmt::format(fmt::runtime(format), v); };
        std::string ratio_text;
        if (rv) {
            if (const auto q = ratio(tv, *rv))
                ratio_text = fmt::format("{:.2f}", *q);
        }
        out += fmt::format("{:<26}{:>16}{:>16}{:>10}\n", name, text(tv), rv ? text(*rv) : "",
                           ratio_text);
    };
    const auto opt = [&](auto member) -> std::optional<double> {
        if (!r)
            return std::nullopt;
        return static_cast<double>(r->*member);
    };
    row("players in rooms", static_cast<double>(t.connected), opt(&Figures::connected), "{:.0f}");
    row("players lost", static_cast<double>(t.lost), opt(&Figures::lost), "{:.0f}");
    row("journeys failed", static_cast<double>(t.journeys_failed), opt(&Figures::journeys_failed),
        "{:.0f}");
    out += fmt::format("{:<26}{:>16.0f}\n", "journeys/s", t.journeys_per_second);
    row("events sent", static_cast<double>(t.events_sent), opt(&Figures::events_sent), "{:.0f}");
    row("deliveries expected", static_cast<double>(t.expected), opt(&Figures::expected), "{:.0f}");
    row("deliveries", static_cast<double>(t.delivered), opt(&Figures::delivered), "{:.0f}");
    row("loss %", t.loss_percent, opt(&Figures::loss_percent), "{:.3f}");
    row("deliveries/s", t.deliveries_per_second, opt(&Figures::deliveries_per_second), "{:.0f}");
    row("latency p50 ms", t.p50, opt(&Figures::p50), "{:.3f}");
    row("latency p99 ms", t.p99, opt(&Figures::p99), "{:.3f}");
    row("latency p99.9 ms", t.p999, opt(&Figures::p999), "{:.3f}");
    row("latency max ms", t.max, opt(&Figures::max), "{:.3f}");
    out += fmt::format("{:<26}{:>16}\n", "client transport warnings", t.client_warnings);
    if (t.kernel_drops)
        row("kernel rcvbuf drops", *t.kernel_drops, r ? r->kernel_drops : std::nullopt, "{:.0f}");
    if (t.cpu)
        row("server CPU % of a core", *t.cpu, r ? r->cpu : std::nullopt, "{:.1f}");
    if (t.rss_mib)
        row("server RSS MiB", *t.rss_mib, r ? r->rss_mib : std::nullopt, "{:.1f}");
    if (t.rss_per_player_kib)
        out += fmt::format("{:<26}{:>16.2f}\n", "server KiB per player", *t.rss_per_player_kib);
    if (options.rejoin_seconds > 0) {
        const auto line = [&](const char* name, auto value) {
            out += fmt::format("{:<26}{:>16}\n", name, value);
        };
        line("connections dropped", t.drops);
        line("rejoins", t.rejoins);
        out += fmt::format("{:<26}{:>16.2f}\n", "rejoins/s", t.rejoins_per_second);
        line("rejoins failed", t.rejoins_failed);
        line("missed events delivered", t.owed_delivered);
        line("missed events missing", t.owed_missing);
        line("events repeated", t.repeated);
        line("lost before noticed", t.lost_before_noticed);
        line("backlog dropped", t.backlog_dropped);
    }
    if (!tarko.completed)
        out += "(not every worker finished: the figures are partial)\n";
    return out;
}

std::string summary_json(const BotsOptions& options, const PhaseResult& tarko,
                         const std::optional<PhaseResult>& raw) {
    const auto t = figures(tarko);
    json j;
    j["scenario"] = {
        {"players", options.players},
        {"room_size", options.room_size},
        {"rate", options.rate},
        {"reliable", options.reliable},
        {"payload", options.payload},
        {"seconds", options.seconds},
        {"burst", options.burst},
        {"v16_share", options.v16_share},
        {"encrypt_share", options.encrypt_share},
        {"churn_seconds", options.churn_seconds},
        {"rejoin_seconds", options.rejoin_seconds},
        {"player_ttl_ms", options.player_ttl_ms},
        {"away_ms", options.away_ms},
        {"join", options.join == JoinMode::Random ? "random" : "id"},
        {"direct", options.game_server.has_value()},
        {"workers", tarko.workers},
    };
    j["tarko"] = to_json(t);
    j["tarko"]["completed"] = tarko.completed;
    if (raw) {
        const auto r = figures(*raw);
        j["raw"] = to_json(r);
        json ratios = json::object();
        const auto put = [&](const char* name, double a, double b) {
            if (const auto q = ratio(a, b))
                ratios[name] = *q;
        };
        put("deliveries_per_second", t.deliveries_per_second, r.deliveries_per_second);
        put("latency_p50", t.p50, r.p50);
        put("latency_p99", t.p99, r.p99);
        put("latency_p99.9", t.p999, r.p999);
        put("latency_max", t.max, r.max);
        if (t.cpu && r.cpu)
            put("server_cpu", *t.cpu, *r.cpu);
        j["ratio_to_raw"] = ratios;
    }
    return j.dump(2) + "\n";
}

}  // namespace tarko::bots
