// The admin server of the real process: what the API shows matches what the
// connected clients did, the batch endpoint takes a body that arrives after
// its headers, and the access token and the start-up warning work as set.

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "game_room.hpp"
#include "http_client.hpp"

namespace tarko::e2e {
namespace {

using json = nlohmann::json;
using ser::Value;

// Client-chosen texts with markup and quotes: the pages must show them as text.
const std::string kGameId = "<script>alert('game')</script>\"room";
const std::string kTitle = "<script>alert(\"prop\")</script>'";

// Gives each test its own server process with two clients, alice and bob, already in the same
// game.
class AdminHttpTest : public ::testing::Test {
protected:
    AdminHttpTest() : http_port(free_tcp_port()), server(true, admin_http_config(http_port)) {}

    // The checks sit here and not in the constructor because ASSERT macros return from the
    // function, which a constructor does not allow. A fatal failure here also keeps the test body
    // from running.
    void SetUp() override {
        ASSERT_TRUE(server.started());
        // Set up before the UDP ports, so already in the output.
        ASSERT_NE(
            server.process().out().find(fmt::format("Listening on http://127.0.0.1:{}", http_port)),
            std::string::npos);
        ser::ParameterMap extra;
        extra[param::kGameProperties] = table({{Value("title"), Value(kTitle)}});
        // Alice enters first and alone sends the title, so the tests can expect her to be actor 1
        // and the master client, and bob to be actor 2.
        alice = server.enter(kGameId, extra, 8, "alice");
        ASSERT_NE(alice, nullptr);
        bob = server.enter(kGameId, {}, 6, "bob");
        ASSERT_NE(bob, nullptr);
    }

    // Services both clients before each request, then fetches a path and returns its parsed body.
    // With no answer it records a failure and returns a null json, since ASSERT cannot be used in
    // a function that returns a value.
    json get(const std::string& path) {
        alice->service();
        bob->service();
        const auto answer = http_get(http_port, path);
        EXPECT_TRUE(answer) << path;
        if (!answer)
            return json();
        EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
        return answer->json();
    }

    // Must stay declared before the server: members are initialised in declaration order, and the
    // server's configuration is built from this port. The clients come last so that they are
    // destroyed before the server.
    std::uint16_t http_port;
    GameServerUnderTest server;
    std::unique_ptr<GameClient> alice;
    std::unique_ptr<GameClient> bob;
};

TEST_F(AdminHttpTest, ApiShowsWhatTheClientsDid) {
    const std::string game_path = "/apps/demo/games/" + url_encode(kGameId);

    const json apps = get("/apps");
    ASSERT_EQ(apps.size(), 1u) << apps;
    EXPECT_EQ(apps[0]["id"], "demo");

    const json game = get(game_path);
    EXPECT_EQ(game["id"], kGameId);
    EXPECT_EQ(game["full_props"]["title"], kTitle);
    EXPECT_EQ(game["master_client_id"], 1);

    EXPECT_EQ(get(game_path + "/actors"),
              json::parse(R"([{"actor_id":1,"inactive":false,"user_id":"alice"},)"
                          R"({"actor_id":2,"inactive":false,"user_id":"bob"}])"));
    const json actor = get(game_path + "/actors/2");
    EXPECT_EQ(actor["connection_info"]["user_id"], "bob");

    const json lobbies = get("/apps/demo/lobbies");
    ASSERT_EQ(lobbies.size(), 1u) << lobbies;
    EXPECT_EQ(lobbies[0]["name"], "0");
    EXPECT_EQ(lobbies[0]["games_count"], 1);
    EXPECT_EQ(lobbies[0]["peer_count"], 2);
    const json games = get("/apps/demo/lobbies/0/games");
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0]["player_count"], 2);

    std::vector<std::string> users;
    for (const auto& connection : get("/connections")) {
        ASSERT_TRUE(connection.contains("auth")) << connection;
        EXPECT_EQ(connection["auth"]["app_id"], "demo");
        EXPECT_EQ(connection["state"], 2);
        users.push_back(connection["auth"]["user_id"]);
    }
    EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_EQ(get("/apps/demo/connections").size(), 2u);

    const auto metrics = http_get(http_port, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("tarko_actors 2\n"), std::string::npos) << metrics->body;
    EXPECT_NE(
        metrics->body.find(fmt::format(
            "tarko_clients_connected{{port=\"{}\",role=\"GameServer\"}} 2\n", server.game_port())),
        std::string::npos)
        << metrics->body;
    const auto health = http_get(http_port, "/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
}

TEST_F(AdminHttpTest, BatchBodyMayArriveAfterItsHeaders) {
    // The second path takes its id from the first answer: step 0, element 0, field "id" is "demo",
    // which gives /apps/demo/lobbies.
    const std::string body =
        R"({"steps":[{"path":"/apps"},{"path":"/apps/{$steps/0/0/id}/lobbies"}]})";
    // Headers and body are passed as two pieces, and Content-Length announces the body that is
    // still to come.
    const auto answer = http_exchange(
        http_port,
        {fmt::format("POST /batch HTTP/1.1\r\nContent-Length: {}\r\n\r\n", body.size()), body});
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200) << answer->body;
    const json steps = answer->json();
    ASSERT_EQ(steps.size(), 2u) << steps;
    EXPECT_EQ(steps[1]["status"], 200);
    EXPECT_EQ(steps[1]["body"][0]["peer_count"], 2);
}

TEST(AdminHttpAccess, TokenGuardsTheApiAndAnOpenAddressWithoutOneIsWarnedAbout) {
    const auto ports = free_udp_ports(3);
    const std::uint16_t guarded = free_tcp_port();
    // The token line is appended with two blanks of indentation, so it relies on the HTTP section
    // being the last one in the text before it.
    ServerProcess with_token(three_role_config(ports[0], ports[1], ports[2]) +
                             admin_http_config(guarded) + "  token: s3cret\n");
    ASSERT_TRUE(with_token.wait_for_line("Listening on UDP ports"));
    const auto refused = http_get(guarded, "/apps");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    const auto allowed =
        http_exchange(guarded, {"GET /apps HTTP/1.1\r\nAuthorization: Bearer s3cret\r\n\r\n"});
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 200);
    // The health check answers without a token even when one is set.
    EXPECT_EQ(http_get(guarded, "/healthz")->status, 200);
    EXPECT_EQ(with_token.out().find("s3cret"), std::string::npos) << "the token is never logged";

    // The first server is still running, so the second needs ports of its own.
    const auto other_ports = free_udp_ports(3);
    const std::uint16_t open = free_tcp_port();
    ServerProcess open_server(three_role_config(other_ports[0], other_ports[1], other_ports[2]) +
                              fmt::format("HTTP:\n  enabled: true\n  port: {}\n", open));
    EXPECT_TRUE(open_server.wait_for_line("set HTTP.token or TARKO_ADMIN_TOKEN"));
    EXPECT_TRUE(open_server.wait_for_line(fmt::format("Listening on http://0.0.0.0:{}", open)));
    EXPECT_TRUE(open_server.wait_for_line("Listening on UDP ports"));
}

}  // namespace
}  // namespace tarko::e2e
