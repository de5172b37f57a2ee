#include "bench/bots/bots_options.hpp"

#include <netinet/in.h>

#include <charconv>
#include <cstdlib>

#include "bench/bots/event_stamp.hpp"

namespace tarko::bots {
namespace {

// Accepts the text only when from_chars consumes all of it: "16x", " 16" and an empty text give
// nothing, and so does a number too large for T. Both bounds are themselves allowed.
template <class T>
std::optional<T> number(std::string_view text, T low, T high) {
    T value{};
    const auto* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc{} || ptr != end || value < low || value > high)
        return std::nullopt;
    return value;
}

bool is_loopback(const enet::EnetEndpoint& endpoint) {
    if (const auto v4 = endpoint.ipv4())
        return (*v4 >> 24) == 127;
    // The cast below reads the storage as a sockaddr_in6, which holds only for this family, so the
    // check must come first. Of IPv6, only ::1 passes.
    if (endpoint.family() != AF_INET6)
        return false;
    const auto& a = reinterpret_cast<const sockaddr_in6&>(endpoint.address).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a);
}

}  // namespace

std::optional<enet::EnetEndpoint> loopback_endpoint(std::string_view text) {
    // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:5055"
    // splits into "[::1]" and "5055".
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    auto host = text.substr(0, colon);
    // Port 0 is refused, and the upper bound makes the later cast to 16 bits lossless.
    const auto port = number<std::uint32_t>(text.substr(colon + 1), 1, 65535);
    if (!port)
        return std::nullopt;
    // The size test keeps front() and back() off an empty host, as in ":5055".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host == "localhost")
        host = "127.0.0.1";
    auto endpoint = enet::EnetEndpoint::from_ip(host, static_cast<std::uint16_t>(*port));
    if (!endpoint || !is_loopback(*endpoint))
        return std::nullopt;
    return endpoint;
}

std::string_view usage() {
    return R"(usage: tarko-bots (--name HOST:PORT | --game HOST:PORT) [options]

  --name HOST:PORT       travel name server -> master server -> game server
  --game HOST:PORT       go straight to a game server with allow_unsolicited
  --app ID               application id (default bots)
  --auth-type N          authenticate with provider N (default 0: anonymous)
  --auth-parameters TEXT its parameters, URL query form; {player} is the player
  --auth-data TEXT       its data (a string, e.g. a token)
  --players N            simulated players, 1..40000 (default 16)
  --room-size K          players per room, 1..254 (default 16)
  --join id|random       how the rest of a room follow its creator (default id;
                         random needs --name)
  --rate R               events per second per player, 0..1000 (default 20)
  --reliable             raise reliable events (default unreliable)
  --payload S            event content in bytes, 16..1000 (default 32)
  --receivers others|all|master   receiver group (default others)
  --seconds D            measured time, 1..3600 (default 10)
  --burst                every player raises in the same instant (default spread)
  --v16 SHARE            share of GpBinaryV16 clients, 0..1 (default 0)
  --encrypt SHARE        share of encrypting clients, 0..1 (default 0)
  --idle                 connect and stay: no events (same as --rate 0)
  --churn SECONDS        players leave after this mean stay and travel again
  --rejoin SECONDS       players' connections drop without a word after this mean
                         stay; they travel back and rejoin their seat (reliable
                         events, numbered: the report checks what they missed)
  --player-ttl MS        the rooms' player TTL, -1..3600000 (default 30000 with
                         --rejoin, else none)
  --away-ms MS           how long a dropped player stays away, 0..600000
                         (default 7000, past the server's time-out)
  --workers W            worker processes (default: as the descriptor limit needs)
  --join-concurrency C   journeys under way at once per worker, 1..10000 (default 256)
  --join-timeout SECONDS bound on the arrival of every player (default 60)
  --drain-ms MS          wait for late deliveries after the run (default 2000)
  --server-pid PID       report the server's CPU and RSS
  --no-baseline          skip the raw UDP relay run
  --json                 print the summary as JSON on stdout
  --quiet                no progress line
)";
}

ParsedOptions parse_options(int argc, char** argv) {
    BotsOptions o;
    const auto fail = [](std::string text) { return ParsedOptions{std::nullopt, std::move(text)}; };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        const std::string_view value = has_value ? std::string_view(argv[i + 1]) : "";
        const auto bad = [&] { return fail("bad or missing value for " + std::string(arg)); };
        const auto take = [&](auto parsed, auto& into) {
            if (!has_value || !parsed)
                return false;
            into = *parsed;
            ++i;
            return true;
        };
        bool ok = true;
        if (arg == "--name" || arg == "--game") {
            const auto endpoint = has_value ? loopback_endpoint(value) : std::nullopt;
            if (!endpoint)
                return fail(std::string(arg) + " needs a loopback address HOST:PORT");
            (arg == "--name" ? o.name_server : o.game_server) = endpoint;
            ++i;
        } else if (arg == "--app") {
            if (!has_value || value.empty() || value.size() > 32)
                return bad();
            o.app_id = value;
            ++i;
        } else if (arg == "--auth-type") {
            ok = take(number<std::uint32_t>(value, 0, 255), o.auth_type);
        } else if (arg == "--auth-parameters" || arg == "--auth-data") {
            if (!has_value || value.size() > 4096)
                return bad();
            (arg == "--auth-data" ? o.auth_data : o.auth_parameters) = value;
            ++i;
        } else if (arg == "--players") {
            ok = take(number<std::uint32_t>(value, 1, kMaxPlayers), o.players);
        } else if (arg == "--room-size") {
            ok = take(number<std::uint32_t>(value, 1, 254), o.room_size);
        } else if (arg == "--join") {
            if (value != "id" && value != "random")
                return bad();
            o.join = value == "id" ? JoinMode::ById : JoinMode::Random;
            ++i;
        } else if (arg == "--rate") {
            ok = take(number<double>(value, 0, kMaxRate), o.rate);
        } else if (arg == "--reliable") {
            o.reliable = true;
        } else if (arg == "--payload") {
            ok = take(number<std::uint32_t>(value, kMinPayload, kMaxPayload), o.payload);
        } else if (arg == "--receivers") {
            if (value == "others")
                o.receivers = Receivers::Others;
            else if (value == "all")
                o.receivers = Receivers::All;
            else if (value == "master")
                o.receivers = Receivers::MasterClient;
            else
                return bad();
            ++i;
        } else if (arg == "--seconds") {
            ok = take(number<std::uint32_t>(value, 1, kMaxSeconds), o.seconds);
        } else if (arg == "--burst") {
            o.burst = true;
        } else if (arg == "--v16") {
            ok = take(number<double>(value, 0, 1), o.v16_share);
        } else if (arg == "--encrypt") {
            ok = take(number<double>(value, 0, 1), o.encrypt_share);
        } else if (arg == "--idle") {
            o.rate = 0;
        } else if (arg == "--churn") {
            ok = take(number<double>(value, 0.1, 3600), o.churn_seconds);
        } else if (arg == "--rejoin") {
            ok = take(number<double>(value, 0.1, 3600), o.rejoin_seconds);
        } else if (arg == "--player-ttl") {
            ok = take(number<std::int32_t>(value, -1, 3'600'000), o.player_ttl_ms);
        } else if (arg == "--away-ms") {
            ok = take(number<std::uint32_t>(value, 0, 600'000), o.away_ms);
        } else if (arg == "--workers") {
            ok = take(number<std::uint32_t>(value, 1, 64), o.workers);
        } else if (arg == "--join-concurrency") {
            ok = take(number<std::uint32_t>(value, 1, 10000), o.join_concurrency);
        } else if (arg == "--join-timeout") {
            ok = take(number<std::uint32_t>(value, 1, 600), o.join_timeout_seconds);
        } else if (arg == "--drain-ms") {
            ok = take(number<std::uint32_t>(value, 0, 30000), o.drain_ms);
        } else if (arg == "--server-pid") {
            ok = take(number<int>(value, 1, 1 << 30), o.server_pid);
        } else if (arg == "--no-baseline") {
            o.baseline = false;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--quiet") {
            o.progress = false;
        } else {
            return fail("unknown option " + std::string(arg));
        }
        if (!ok)
            return bad();
    }
    if (o.name_server.has_value() == o.game_server.has_value())
        return fail("give exactly one of --name and --game");
    if (o.join == JoinMode::Random && o.game_server)
        return fail("--join random needs the master server: use --name");
    if (o.rejoin_seconds > 0) {
        if (!o.name_server || o.join != JoinMode::ById)
            return fail("--rejoin travels the whole road into rooms by id: use --name, --join id");
        if (o.churn_seconds > 0)
            return fail("give one of --churn and --rejoin");
        if (o.payload < kStampSize + kSequenceSize)
            return fail("--rejoin numbers its events: --payload 20 or more");
        o.reliable = true;
        if (o.player_ttl_ms == 0)
            o.player_ttl_ms = 30000;
    }
    if (o.room_size > o.players)
        o.room_size = o.players;
    if (o.rate * o.players > 2'000'000)
        return fail("more than 2,000,000 events per second in all is not offered");
    return ParsedOptions{o, {}};
}

}  // namespace tarko::bots
