#include "server/admin/admin_api.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "enet/endpoint.hpp"
#include "server/admin/admin_path.hpp"
#include "server/admin/value_json.hpp"
#include "server/client_registry.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/game_properties.hpp"
#include "server/world/lobby.hpp"
#include "server/world/peer.hpp"
#include "server/world/world.hpp"

namespace server {
namespace {

using json = nlohmann::json;
using Segments = std::vector<std::string>;

// Sent whenever a stats path does not have exactly four segments, the leading "stats" included.
constexpr std::string_view kStatsFormat =
    "Invalid stats request format. Expected: /stats/{metric}/{type}/{duration_ms}";

// ---- what is shown of each thing ------------------------------------------

json app_summary(const App& app) {
    // lobbies_count is the number of entries, expired ones included, so it can exceed the length
    // of the lobby list, which holds only lobbies that still lock.
    return {{"id", app.app_id},
            {"version", app.app_version},
            {"lobbies_count", static_cast<std::uint64_t>(app.lobbies.size())}};
}

// The caller must have checked enet_peer, which is dereferenced here without a test; connections()
// does so. The persistent record is optional.
json connection(const Peer& client) {
    const auto& transport = *client.enet_peer;
    json entry = {
        {"address", tarko::enet::endpoint_text(transport.endpoint())},
        {"peer_id", static_cast<std::int64_t>(transport.peer_id())},
        {"state", static_cast<std::int64_t>(transport.state())},
        {"stats",
         {{"rtt", transport.rtt()},
          {"rtt_var", transport.rtt_var()},
          {"bytes_in", transport.bytes_in()},
          {"bytes_out", transport.bytes_out()},
          {"packet_loss_crc", static_cast<std::int64_t>(transport.packet_loss_crc())},
          {"packet_loss_challenge", static_cast<std::int64_t>(transport.packet_loss_challenge())}}},
    };
    // A client without a persistent record gets no "auth" key at all, rather than one with empty
    // fields.
    if (const auto* record = client.persistent.get()) {
        // A record may have no App attached. Its id and version are then taken from the record's
        // location, the same fallback app_connections uses for matching.
        const bool has_app = record->app != nullptr;
        entry["auth"] = {
            {"user_id", record->user_id},
            {"app_id", has_app ? record->app->app_id : std::string(record->location.app_id)},
            {"app_ver",
             has_app ? record->app->app_version : std::string(record->location.app_version)}};
    }
    return entry;
}

// Needs both enet_peer and persistent to be set, which app_connections checks first. The
// packet_loss shown here is the challenge count alone; the CRC count appears only in connection().
json app_connection(const Peer& client) {
    const auto& transport = *client.enet_peer;
    return {{"peer_id", static_cast<std::int64_t>(transport.peer_id())},
            {"address", tarko::enet::endpoint_text(transport.endpoint())},
            {"user_id", client.persistent->user_id},
            {"stats",
             {{"rtt", transport.rtt()},
              {"bytes_out", transport.bytes_out()},
              {"packet_loss", static_cast<std::int64_t>(transport.packet_loss_challenge())}}}};
}

// The players in the lobby's live games right now, wherever they are hosted.
std::uint64_t lobby_peer_count(const Lobby& lobby) {
    std::uint64_t count = 0;
    for (const auto& weak : lobby.games) {
        if (const auto game = weak.lock())
            count += game->player_count();
    }
    return count;
}

// The type is appended to the name as one character, so name "abc" with type 2 is shown as "abc2".
// find_lobby splits that text again, so a change to this form must be made in both places.
json lobby_summary(const Lobby& lobby) {
    return {{"name", lobby.name + static_cast<char>('0' + lobby.type)},
            {"type", static_cast<std::uint64_t>(lobby.type)},
            {"games_count", static_cast<std::uint64_t>(lobby.games.size())},
            {"peer_count", lobby_peer_count(lobby)}};
}

// Shows the properties from lobby_properties() only; game_details gives the full set.
json lobby_game(const Game& game) {
    return {{"id", game.id},
            {"player_count", static_cast<std::uint64_t>(game.player_count())},
            {"max_players", static_cast<std::uint64_t>(game.max_players)},
            {"is_open", game.is_open},
            {"is_visible", game.is_visible},
            {"lobby_props", properties_to_json(*game.lobby_properties())}};
}

json game_details(const Game& game) {
    // Copied and sorted so that the same set of users reads the same on every request, whatever
    // order the container keeps.
    std::vector<std::string> expected(game.expected_users.begin(), game.expected_users.end());
    std::sort(expected.begin(), expected.end());
    return {{"id", game.id},
            {"master_client_id", game.master_client_id},
            {"player_ttl", game.player_ttl},
            {"empty_room_ttl", game.empty_room_ttl},
            {"flags", static_cast<std::uint64_t>(game.flags)},
            {"expected_users", expected},
            {"full_props", properties_to_json(*game.properties(false))}};
}

// Joins two conditions into one null test: the peer is still alive and it has a persistent record.
// The returned pointer keeps the peer alive while the caller reads from it. The transport is not
// checked, so callers that need enet_peer must test it themselves.
std::shared_ptr<Peer> authenticated_client(const Actor& actor) {
    auto client = actor.peer.lock();
    return client && client->persistent ? client : nullptr;
}

std::string actor_user_id(const Actor& actor) {
    if (!actor.user_id.empty())
        return actor.user_id;
    if (const auto client = authenticated_client(actor);
        client && !client->persistent->user_id.empty())
        return client->persistent->user_id;
    const auto it = actor.props.find(tarko::ser::Value(actor_keys::kUserId));
    if (it != actor.props.end()) {
        if (const auto* text = it->second.get_if<std::string>())
            return *text;
    }
    return {};
}

// An inactive actor says so, with the milliseconds its seat is still kept
// (-1: while the game lives) and the events it holds for its player.
void add_seat(json& entry, const Actor& actor, std::int64_t now_ms) {
    entry["inactive"] = !actor.active();
    if (actor.active())
        return;
    const auto& seat = *actor.inactive;
    entry["time_left_ms"] =
        seat.until_ms < 0 ? std::int64_t{-1} : std::max<std::int64_t>(0, seat.until_ms - now_ms);
    entry["missed_events"] = static_cast<std::uint64_t>(seat.missed.events().size());
    entry["missed_events_dropped"] = static_cast<std::uint64_t>(seat.missed.dropped());
}

json actor_summary(const Actor& actor, std::int64_t now_ms) {
    json summary = {{"actor_id", actor.actor_id}, {"user_id", actor_user_id(actor)}};
    add_seat(summary, actor, now_ms);
    return summary;
}

json actor_details(const Actor& actor, std::int64_t now_ms) {
    json details = {{"actor_id", actor.actor_id},
                    {"props", properties_to_json(actor.props)},
                    {"interest_groups", actor.interest_groups.to_string()}};
    add_seat(details, actor, now_ms);
    if (const auto client = authenticated_client(actor); client && client->enet_peer) {
        details["connection_info"] = {
            {"peer_id", static_cast<std::int64_t>(client->enet_peer->peer_id())},
            {"rtt", client->enet_peer->rtt()},
            {"user_id", client->persistent->user_id}};
    }
    return details;
}

// ---- lookups ----------------------------------------------------------------

// Live applications ordered by id, then version, so that lists read the same
// on every request.
std::vector<std::shared_ptr<App>> live_apps(ServerContext& context) {
    // Holds shared pointers, so no application in the list can expire during the sort or while the
    // caller goes through it.
    std::vector<std::shared_ptr<App>> apps;
    for (const auto& [key, weak] : context.world().apps) {
        if (auto app = weak.lock())
            apps.push_back(std::move(app));
    }
    std::sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
        // Compares the id first and the version only between equal ids. Versions compare as text,
        // so "1.10" comes before "1.9".
        return std::tie(a->app_id, a->app_version) < std::tie(b->app_id, b->app_version);
    });
    return apps;
}

// Matches on the id alone. If several versions of one id are live, the first in live_apps order is
// returned: with "1.10" and "1.9" both running, that is "1.10".
tarko::ser::Result<std::shared_ptr<App>, ApiError> find_app(ServerContext& context,
                                                            std::string_view id) {
    // The temporary list lives until the loop ends, and returning app copies the shared pointer
    // out of it first.
    for (auto& app : live_apps(context)) {
        if (app->app_id == id)
            return app;
    }
    return ApiError::not_found("App not found");
}

// "<name><type digit>": the last character minus '0' is the type.
tarko::ser::Result<std::shared_ptr<Lobby>, ApiError> find_lobby(const App& app,
                                                                std::string_view segment) {
    // An empty segment has no last character to read, so it goes straight to the error.
    if (!segment.empty()) {
        // "abc2" gives name "abc" and type 2, and "0" alone gives the empty name with type 0. A
        // last character that is not a digit still yields a number, 49 for 'a', which then simply
        // has to match an entry's type.
        const auto type = static_cast<std::uint8_t>(segment.back() - '0');
        const auto name = segment.substr(0, segment.size() - 1);
        for (const auto& entry : app.lobbies) {
            if (entry.name == name && entry.type == type) {
                // An expired match does not end the search; later entries are still tried.
                if (auto lobby = entry.lobby.lock())
                    return lobby;
            }
        }
    }
    return ApiError::not_found("Lobby name invalid");
}

// Tells an unknown id from an entry whose game has expired. Both are not-found errors, with
// different texts.
tarko::ser::Result<std::shared_ptr<Game>, ApiError> find_game(const App& app,
                                                              const std::string& id) {
    const auto it = app.games.find(id);
    if (it == app.games.end())
        return ApiError::not_found("Game ID not found");
    auto game = it->second.lock();
    if (!game)
        return ApiError::not_found("Game expired");
    return game;
}

// Leading decimal digits (after an optional sign); none reads as 0.
std::int64_t leading_integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::int64_t value = 0;
    for (const char c : text) {
        // Stops at the first other character without an error, so "12ab" gives 12, "-3" gives -3
        // and "abc" gives 0.
        if (c < '0' || c > '9')
            break;
        // The cap of 2^40 keeps the signed arithmetic from overflowing: a value at the cap times
        // ten plus nine still fits easily in 64 bits, and further digits leave it at the cap.
        value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    return negative ? -value : value;
}

// The pointer refers into game.actors, so the caller must keep the game alive and its actors
// unchanged while using it. Since leading_integer ignores trailing text, "2x" finds actor 2.
tarko::ser::Result<const Actor*, ApiError> find_actor(const Game& game, std::string_view segment) {
    const std::int64_t number = leading_integer(segment);
    for (const auto& actor : game.actors) {
        if (actor.actor_id == number)
            return &actor;
    }
    return ApiError::not_found("Actor ID not found");
}

// ---- routes -----------------------------------------------------------------

ApiResult stats(AdminSource& source, const Segments& segments) {
    // Checks the segment count first, since the fixed indexes 1 to 3 below depend on it. Duration,
    // metric and type are then judged in that order, and the first bad one decides the error.
    if (segments.size() != 4)
        return ApiError::not_found(std::string(kStatsFormat));
    const std::string& duration_text = segments[3];
    std::uint64_t duration = 0;
    std::size_t digits = 0;
    for (const char c : duration_text) {
        if (c < '0' || c > '9')
            break;
        duration = duration * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
        // Tested after each digit, so the value is at most 32 bits wide before the next
        // multiplication and cannot overflow 64 bits. 4294967295 is accepted, 4294967296 is
        // refused.
        if (duration > std::numeric_limits<std::uint32_t>::max())
            return ApiError::argument("Invalid duration parameter");
    }
    // Refuses text that does not start with a digit, such as "-5" or an empty segment. "250ms"
    // passes as 250, and "0" passes as 0.
    if (digits == 0)
        return ApiError::argument("Invalid duration parameter");

    LoadSeries series;
    if (segments[1] == "busy_time") {
        series = LoadSeries::BusyTime;
    } else if (segments[1] == "idle_time") {
        series = LoadSeries::IdleTime;
    } else {
        return ApiError::argument("Unknown metric. Available: busy_time, idle_time");
    }
    const std::string& type = segments[2];
    // Checked before the window is loaded, which lets the choice below treat everything other than
    // min and avg as max.
    if (type != "min" && type != "avg" && type != "max")
        return ApiError::not_found("Unknown metric type. Available: min, avg, max");

    // The cast loses nothing, as the duration was limited to 32 bits above.
    const LoadWindow window = source.load_window(series, static_cast<std::uint32_t>(duration));
    const std::uint32_t value = type == "min"   ? window.min
                                : type == "avg" ? window.avg
                                                : window.max;
    return json(value);
}

json connections(ServerContext& context) {
    // Created as an array so that no clients gives [] rather than null.
    json list = json::array();
    for (const auto& handler : context.clients().handlers()) {
        const Peer* client = handler->client();
        // A handler may have no client, and a client no transport; connection() can describe
        // neither.
        if (client != nullptr && client->enet_peer)
            list.push_back(connection(*client));
    }
    return list;
}

// Filters by id without the version, so clients of every version of the application are listed
// together.
json app_connections(ServerContext& context, const std::string& app_id) {
    json list = json::array();
    for (const auto& handler : context.clients().handlers()) {
        const Peer* client = handler->client();
        if (client == nullptr || !client->enet_peer || !client->persistent)
            continue;
        const auto& record = *client->persistent;
        // A view into the record avoids copying the id for each client; the record outlives it
        // within this iteration.
        const std::string_view id =
            record.app ? std::string_view(record.app->app_id) : record.location.app_id;
        if (id == app_id)
            list.push_back(app_connection(*client));
    }
    return list;
}

ApiResult game_route(const App& app, const Segments& segments, std::int64_t now_ms) {
    TARKO_ASSIGN(game, find_game(app, segments[3]));
    if (segments.size() == 4)
        return game_details(*game);
    if (segments[4] != "actors")
        return ApiError::not_found("Endpoint not found");
    if (segments.size() == 5) {
        json list = json::array();
        for (const auto& actor : game->actors)
            list.push_back(actor_summary(actor, now_ms));
        return list;
    }
    if (segments.size() != 6)
        return ApiError::not_found("Endpoint not found");
    TARKO_ASSIGN(actor, find_actor(*game, segments[5]));
    return actor_details(*actor, now_ms);
}

ApiResult app_route(ServerContext& context, const Segments& segments) {
    TARKO_ASSIGN(app, find_app(context, segments[1]));
    const std::size_t n = segments.size();
    if (n == 2)
        return app_summary(*app);
    const std::string& what = segments[2];
    if (n == 3 && what == "connections")
        return app_connections(context, app->app_id);
    if (what == "lobbies") {
        if (n == 3) {
            json list = json::array();
            for (const auto& entry : app->lobbies) {
                if (const auto lobby = entry.lobby.lock())
                    list.push_back(lobby_summary(*lobby));
            }
            return list;
        }
        TARKO_ASSIGN(lobby, find_lobby(*app, segments[3]));
        if (n == 5 && segments[4] == "games") {
            json list = json::array();
            for (const auto& weak : lobby->games) {
                if (const auto game = weak.lock())
                    list.push_back(lobby_game(*game));
            }
            return list;
        }
        return ApiError::not_found("Endpoint not found");
    }
    if (what == "games" && n >= 4 && n <= 6)
        return game_route(*app, segments, context.elapsed_ms());
    return ApiError::not_found("Endpoint not found");
}

// The names of the property keys the server keeps itself, for the pages to
// show beside the numbers: {"game": {"255": "MaxPlayers", ...}, "actor": ...}.
json property_names() {
    json game = json::object();
    for (const WellKnownProperty& entry : well_known_properties())
        game[std::to_string(entry.key)] = entry.name;
    // The one actor property the server sets itself.
    const json actor = {{std::to_string(actor_keys::kUserId), "UserId"}};
    return {{"game", game}, {"actor", actor}};
}

// Without a cluster the answer is just enabled: false, so readers must test that field before
// using the others.
json cluster_view(AdminSource& source) {
    const auto status = source.cluster();
    if (!status)
        return {{"enabled", false}};
    json nodes = json::array();
    for (const auto& node : status->nodes) {
        nodes.push_back({{"name", node.name},
                         {"state", node.alive ? "alive" : "gone"},
                         {"silent_ms", node.silent_ms},
                         {"addresses", node.addresses},
                         {"players", node.players},
                         {"games", node.games},
                         {"records_in", node.records_in}});
    }
    return {{"enabled", true},
            {"node", status->node},
            {"channel", status->channel},
            {"redis", status->redis},
            {"state", status->state},
            {"records_out", status->records_out},
            {"records_in", status->records_in},
            {"records_bad", status->records_bad},
            {"queued", status->queued},
            {"updates_folded", status->updates_folded},
            {"game_records_dropped", status->game_records_dropped},
            {"client_records_dropped", status->client_records_dropped},
            {"nodes", nodes}};
}

}  // namespace

ApiResult handle_api(AdminSource& source, std::string_view, std::string_view path) {
    const Segments segments = path_segments(path);
    const std::size_t n = segments.size();
    if (n >= 1 && segments[0] == "stats")
        return stats(source, segments);
    ServerContext& context = source.context();
    if (n == 1 && segments[0] == "cluster")
        return cluster_view(source);
    if (n == 1 && segments[0] == "connections")
        return connections(context);
    if (n == 1 && segments[0] == "property-names")
        return property_names();
    if (n >= 1 && segments[0] == "apps") {
        if (n == 1) {
            json list = json::array();
            for (const auto& app : live_apps(context))
                list.push_back(app_summary(*app));
            return list;
        }
        return app_route(context, segments);
    }
    return ApiError::not_found("Endpoint not found");
}

}  // namespace server
