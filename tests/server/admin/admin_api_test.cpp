// The admin API's routes as a table: a path in, the JSON answer or the
// error kind and text out, over one small world.

#include "server/admin/admin_api.hpp"

#include <gtest/gtest.h>

#include "http/json_text.hpp"
#include "server/admin/admin_path.hpp"
#include "tests/server/admin/admin_api_fixture.hpp"

namespace server::testing {
namespace {

// One request and its outcome. The name becomes part of the test name, so it must be unique and
// may use only letters, digits and underscores.
struct RouteCase {
    const char* name;
    const char* path;
    // The compact JSON answer, or the error text when `kind` is set.
    std::string expected;
    std::optional<ApiError::Kind> kind = std::nullopt;
};

// GoogleTest finds this function by the argument's namespace and uses it to show the parameter.
// Without it, the raw bytes of the struct would be printed.
void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.path;
}

constexpr auto kNotFound = ApiError::Kind::NotFound;
constexpr auto kArgument = ApiError::Kind::Argument;

// The numbers follow from the fixture: 245 repeats the empty room time of 2000, 246 the player
// time of 1000, 255 the limit of 4, and 252 counts both actors, including the one whose client has
// gone. The users were set as zed, amy and come out sorted. The object's keys are in text order,
// so "color" follows the numeric ones.
const std::string kGame =
    R"({"empty_room_ttl":2000,"expected_users":["amy","zed"],"flags":3,)"
    R"("full_props":{"245":2000,"246":1000,"248":1,"250":["color"],"252":2,"253":true,)"
    R"("254":true,"255":4,"color":"red"},"id":"G1","master_client_id":1,"player_ttl":1000})";

class AdminRouteTest : public ::testing::TestWithParam<RouteCase> {
protected:
    // GoogleTest builds a new fixture object for each row, so no route can see changes that
    // another one made.
    AdminApiFixture world;
};

TEST_P(AdminRouteTest, Answers) {
    const auto& c = GetParam();
    const auto answer = handle_api(world.admin.source, "GET", c.path);
    if (c.kind) {
        // The streamed text is evaluated only if the assertion fails, which is when the answer
        // does hold a value, so the dereference is valid. The success branch reads error() in the
        // same way.
        ASSERT_FALSE(answer) << json_text(*answer);
        EXPECT_EQ(answer.error().kind, *c.kind);
        EXPECT_EQ(answer.error().text, c.expected);
    } else {
        ASSERT_TRUE(answer) << answer.error().text;
        EXPECT_EQ(json_text(*answer), c.expected);
    }
}

// A player away from a game with a player TTL: its actor shows as inactive,
// with the milliseconds its seat is still kept and what it missed so far.
TEST(AdminInactiveActor, ShowsHowLongItsSeatIsKept) {
    AdminApiFixture world;
    auto& manager = world.admin.world.manager;
    world.game->deactivate(*world.game->find_actor(1), manager.elapsed_ms(), 10, 4096);
    const auto answer = handle_api(world.admin.source, "GET", "/apps/demo/games/G1/actors/1");
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ((*answer)["inactive"], true);
    EXPECT_EQ((*answer)["time_left_ms"], 1000);
    EXPECT_EQ((*answer)["missed_events"], 0);
    EXPECT_FALSE(answer->contains("connection_info"));
    world.admin.world.pass(400);
    const auto later = handle_api(world.admin.source, "GET", "/apps/demo/games/G1/actors");
    ASSERT_TRUE(later);
    // 400 ms and the few the ticks took.
    const int left = (*later)[0]["time_left_ms"];
    EXPECT_LE(left, 600);
    EXPECT_GE(left, 590);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, AdminRouteTest,
    ::testing::Values(
        RouteCase{"apps", "/apps",
                  "[" + kDemo +
                      R"(,{"id":"my app","lobbies_count":0,"version":"1.0"},)"
                      R"({"id":"other","lobbies_count":0,"version":"2.0"}])"},
        RouteCase{"app", "/apps/demo", kDemo},
        RouteCase{"app_blank_encoded", "/apps/my%20app",
                  R"({"id":"my app","lobbies_count":0,"version":"1.0"})"},
        RouteCase{"app_blank_as_plus", "/apps/my+app",
                  R"({"id":"my app","lobbies_count":0,"version":"1.0"})"},
        RouteCase{"trailing_slash_is_an_empty_id", "/apps/", "App not found", kNotFound},
        RouteCase{"unknown_app", "/apps/nope/lobbies", "App not found", kNotFound},
        RouteCase{"lobbies", "/apps/demo/lobbies",
                  R"([{"games_count":0,"name":"0","peer_count":0,"type":0},)"
                  R"({"games_count":1,"name":"L0","peer_count":2,"type":0}])"},
        RouteCase{"lobby_games", "/apps/demo/lobbies/L0/games",
                  R"([{"id":"G1","is_open":true,"is_visible":true,)"
                  R"("lobby_props":{"252":2,"253":true,"255":4,"color":"red"},)"
                  R"("max_players":4,"player_count":2}])"},
        RouteCase{"empty_lobby_name", "/apps/demo/lobbies/0/games", "[]"},
        RouteCase{"unknown_lobby", "/apps/demo/lobbies/X0/games", "Lobby name invalid", kNotFound},
        RouteCase{"empty_lobby_segment", "/apps/demo/lobbies//games", "Lobby name invalid",
                  kNotFound},
        RouteCase{"existing_lobby_alone", "/apps/demo/lobbies/L0", "Endpoint not found", kNotFound},
        RouteCase{"unknown_lobby_alone", "/apps/demo/lobbies/X0", "Lobby name invalid", kNotFound},
        RouteCase{"game", "/apps/demo/games/G1", kGame},
        RouteCase{"game_through_any_lobby", "/apps/demo/lobbies/nowhere5/games/G1", kGame},
        RouteCase{"unknown_game", "/apps/demo/games/G9", "Game ID not found", kNotFound},
        RouteCase{"expired_game", "/apps/demo/games/ghost", "Game expired", kNotFound},
        RouteCase{"actors", "/apps/demo/games/G1/actors",
                  R"([{"actor_id":1,"inactive":false,"user_id":"alice"},)"
                  R"({"actor_id":2,"inactive":false,"user_id":"bob"}])"},
        RouteCase{"actor_with_connection", "/apps/demo/games/G1/actors/1",
                  R"({"actor_id":1,"connection_info":{"peer_id":11,"rtt":200,"user_id":"alice"},)"
                  R"("inactive":false,"interest_groups":")" +
                      std::string(252, '0') + R"(1001","props":{"level":3}})"},
        RouteCase{"actor_without_connection", "/apps/demo/lobbies/L0/games/G1/actors/2x",
                  R"({"actor_id":2,"inactive":false,"interest_groups":")" + std::string(255, '0') +
                      R"(1","props":{"253":"bob-prop"}})"},
        RouteCase{"actor_without_digits_is_zero", "/apps/demo/games/G1/actors/x",
                  "Actor ID not found", kNotFound},
        RouteCase{"app_connections", "/apps/demo/connections",
                  R"([{"address":"127.0.0.1:40001","peer_id":11,"stats":{"bytes_out":32,)"
                  R"("packet_loss":0,"rtt":200},"user_id":"alice"}])"},
        RouteCase{"property_names", "/property-names",
                  R"({"actor":{"253":"UserId"},"game":{"245":"EmptyRoomTtl","246":"PlayerTtl",)"
                  R"("248":"MasterClientId","250":"PropsListedInLobby","252":"PlayerCount",)"
                  R"("253":"IsOpen","254":"IsVisible","255":"MaxPlayers"}})"},
        RouteCase{"stats_avg", "/stats/busy_time/avg/1000", "20"},
        RouteCase{"stats_trailing_text", "/stats/idle_time/max/1000ms", "300"},
        RouteCase{"stats_unknown_type", "/stats/busy_time/median/1000",
                  "Unknown metric type. Available: min, avg, max", kNotFound},
        RouteCase{"stats_no_digits", "/stats/busy_time/avg/ms", "Invalid duration parameter",
                  kArgument},
        RouteCase{"stats_beyond_32_bits", "/stats/busy_time/avg/4294967296",
                  "Invalid duration parameter", kArgument},
        RouteCase{"stats_unknown_metric", "/stats/cpu/avg/10",
                  "Unknown metric. Available: busy_time, idle_time", kArgument},
        RouteCase{"stats_short", "/stats/busy_time/avg",
                  "Invalid stats request format. Expected: /stats/{metric}/{type}/{duration_ms}",
                  kNotFound},
        RouteCase{"root", "/", "Endpoint not found", kNotFound},
        RouteCase{"empty", "", "Endpoint not found", kNotFound},
        RouteCase{"games_without_id", "/apps/demo/games", "Endpoint not found", kNotFound}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(AdminRoutes, ConnectionsListEveryClientWithAuthOnlyWhenAuthenticated) {
    AdminApiFixture world;
    const auto answer = handle_api(world.admin.source, "GET", "/connections");
    ASSERT_TRUE(answer);
    // The size is asserted first because the test goes on to index both elements.
    ASSERT_EQ(answer->size(), 2u);
    const auto& first = (*answer)[0];
    EXPECT_EQ(first["address"], "127.0.0.1:40001");
    EXPECT_EQ(first["peer_id"], 11);
    // The expected state is read from the connection itself, so the test does not depend on which
    // state the harness leaves it in.
    EXPECT_EQ(first["state"], static_cast<int>(world.alice->enet_peer->state()));
    EXPECT_EQ(first["auth"],
              (nlohmann::json{{"app_id", "demo"}, {"app_ver", "1.0"}, {"user_id", "alice"}}));
    for (const char* stat :
         {"rtt", "rtt_var", "bytes_in", "bytes_out", "packet_loss_crc", "packet_loss_challenge"})
        EXPECT_TRUE(first["stats"].contains(stat)) << stat;
    // The second client was connected without an application, so the key must be absent
    // altogether, not present with a null.
    EXPECT_FALSE((*answer)[1].contains("auth"));
}

TEST(AdminPath, DecodesAndSplits) {
    // A leading slash adds no segment, but a trailing or doubled one gives an empty segment.
    // Escapes are decoded after splitting, so %2F becomes a slash inside one segment, and
    // incomplete or invalid escapes stay as written. The lobby pair is dropped only when a game id
    // follows: lobbies/L0/games/G shrinks to games/G, while lobbies/L0/games keeps it, because
    // there the lobby selects the list. That is why the route table reaches G1 through a lobby
    // that does not exist.
    const struct {
        const char* path;
        std::vector<std::string> segments;
    } rows[] = {
        {"/a/", {"a", ""}},
        {"a//b", {"a", "", "b"}},
        {"/%41%6a+%", {"Aj %"}},
        {"/%4", {"%4"}},
        {"/%zz", {"%zz"}},
        {"/id%2Fwith%2fslash/x", {"id/with/slash", "x"}},
        {"/apps/A/lobbies/L0/games/G/actors", {"apps", "A", "games", "G", "actors"}},
        {"/apps/A/lobbies/L0/games", {"apps", "A", "lobbies", "L0", "games"}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(path_segments(row.path), row.segments) << row.path;
}

}  // namespace
}  // namespace server::testing
