// Logs are read by more people than the players' tokens and the operator's
// secrets are meant for: after whole journeys, a refused token, admin
// requests with right and wrong bearer tokens and a settings database with a
// provider secret, none of those texts appears in any line the server wrote.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "auth_backend.hpp"
#include "game_client.hpp"
#include "http_client.hpp"
#include "master_session.hpp"
#include "server_process.hpp"
#include "settings_file.hpp"
#include "test_client.hpp"
#include "token_mint.hpp"
#include "wire.hpp"

namespace tarko::e2e {
namespace {

using ser::Value;

constexpr const char* kAdminToken = "admin-token-5d1f0c2a9e";
constexpr const char* kProviderSecret = "provider-secret-77b3e1";
// Has 32 characters, the length the journey test expects of an issued token, so its length does
// not set it apart.
constexpr const char* kForgedToken = "forged-token-0123456789abcdef012";

// Collects each confidential text in one list while it drives the server through accepted and
// refused requests, then searches both output streams for every entry. Steps that must happen use
// ASSERT, since a journey that broke off early would leave the search with little to find.
TEST(LogSecrets, NoTokenKeyOrSecretIsLogged) {
    const auto ports = free_udp_ports(3);
    const auto admin_port = free_tcp_port();
    // Read from a file of its own name: the service form of the start.
    ServerProcess server(
        std::nullopt, {"--config", "tarko.yml"}, [&](const std::string& directory) {
            // The stream is a temporary, closed at the end of this statement, so the config is
            // completely written before the callback goes on to the database.
            std::ofstream(directory + "/tarko.yml")
                << three_role_config(ports[0], ports[1], ports[2])
                << "SettingsDatabase: settings.db\n"
                << fmt::format(
                       "HTTP:\n  enabled: true\n  address: 127.0.0.1\n  port: {}\n"
                       "  token: {}\n",
                       admin_port, kAdminToken);
            // Puts the provider secret into the database under the same app id, "demo", that the
            // players authenticate with below.
            write_settings_database(
                directory + "/settings.db",
                fmt::format("INSERT INTO app_settings (appid, auth_mode) VALUES ('demo', 0);"
                            "INSERT INTO auth_providers (appid, auth_type, is_allowed, secret, "
                            "auth_url) VALUES ('demo', 1, 1, '{}', 'http://127.0.0.1:1/');",
                            kProviderSecret));
        });
    ASSERT_TRUE(server.wait_for_line("Listening on UDP ports")) << server.out() << server.err();

    // Starts with the fixed texts and grows by each token the servers issue. The newest token is
    // always last, and the next hop's authentication takes it from secrets.back(), so nothing else
    // may be appended between the two steps.
    std::vector<std::string> secrets{kAdminToken, kProviderSecret, kForgedToken};
    for (const char* user : {"ann", "bob"}) {
        GameClient name(ports[0]);
        ASSERT_TRUE(name.ready());
        const auto named = name.call(request(
            operation::kAuthenticate,
            {{param::kApplicationId, Value("demo")}, {param::kUserId, Value(std::string(user))}}));
        ASSERT_TRUE(named && named->return_code == return_code::kOk);
        secrets.push_back(text_parameter(*named, param::kToken));
        name.disconnect();
        // A hop stores the token's record when it sees the connection end, so the next hop could
        // refuse the token if it were presented sooner.
        ASSERT_TRUE(name.wait_disconnected());

        GameClient master(port_of(text_parameter(*named, param::kAddress)));
        ASSERT_TRUE(master.ready());
        const auto at_master = master.call(
            request(operation::kAuthenticate, {{param::kToken, Value(secrets.back())}}));
        ASSERT_TRUE(at_master && at_master->return_code == return_code::kOk);
        // The first user creates the game and the second joins it, which takes both operations
        // through the log. The same code is sent to the master server and to the game server.
        const auto enter_code =
            std::string(user) == "ann" ? operation::kCreateGame : operation::kJoinGame;
        const auto joined = master.call(request(enter_code, {{param::kGameId, Value("secrets")}}));
        ASSERT_TRUE(joined && joined->return_code == return_code::kOk)
            << (joined ? joined->debug_message.value_or("") : "no answer");
        // This is the token for the game server, a different one from the name server's; both are
        // searched for.
        secrets.push_back(text_parameter(*joined, param::kToken));
        master.disconnect();
        ASSERT_TRUE(master.wait_disconnected());

        GameClient game(port_of(text_parameter(*joined, param::kAddress)));
        ASSERT_TRUE(game.ready());
        const auto admitted =
            game.call(request(operation::kAuthenticate, {{param::kToken, Value(secrets.back())}}));
        ASSERT_TRUE(admitted && admitted->return_code == return_code::kOk);
        const auto entered = game.call(request(enter_code, {{param::kGameId, Value("secrets")}}));
        ASSERT_TRUE(entered && entered->return_code == return_code::kOk);
    }
    // A token nobody issued goes through the refusal path.
    GameClient forger(ports[1]);
    ASSERT_TRUE(forger.ready());
    const auto refused =
        forger.call(request(operation::kAuthenticate, {{param::kToken, Value(kForgedToken)}}));
    ASSERT_TRUE(refused);
    // Any code but kOk will do: the test is about what gets logged, not about the exact refusal.
    EXPECT_NE(refused->return_code, return_code::kOk);

    for (const auto& token : {std::string(kAdminToken), std::string("wrong-admin-token")}) {
        const auto answer = http_exchange(
            admin_port, {fmt::format("GET /api/apps HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer "
                                     "{}\r\n\r\n",
                                     token)});
        // Only the presence of an answer is required, with either token; the status is not looked
        // at.
        ASSERT_TRUE(answer);
    }
    // The rejected token is searched for as well, because a log line about a failed login could
    // quote it.
    secrets.emplace_back("wrong-admin-token");

    // Stopping first means the search does not run against a log that is still growing.
    server.stop();
    for (const auto& secret : secrets) {
        // find returns 0 for an empty string in any text, so an empty entry would look like a
        // leak. This check reports it as a missing token instead.
        ASSERT_EQ(secret.empty(), false);
        EXPECT_EQ(server.out().find(secret), std::string::npos) << secret << " in the log";
        EXPECT_EQ(server.err().find(secret), std::string::npos) << secret << " on stderr";
    }
}

TEST(LogSecrets, ProviderSecretsTokensAndBackendAnswersAreNotLogged) {
    const std::string jwt_key = "jwt-hmac-key-c3f0a1b2c3d4e5f60718293a4b5c";
    const std::string backend_secret = "backend-secret-9a8b7c6d";
    const std::string answer_secret = "session-in-the-answer-5e4d3c";
    AuthBackend backend({backend_secret, {}, {}, 3.0, answer_secret});
    ASSERT_TRUE(backend.started());
    const auto ports = free_udp_ports(3);
    const auto admin_port = free_tcp_port();
    ServerProcess server(
        three_role_config(ports[0], ports[1], ports[2]) + "SettingsDatabase: settings.db\n" +
            admin_http_config(admin_port),
        {}, [&](const std::string& directory) {
            write_settings_database(
                directory + "/settings.db",
                fmt::format(
                    "INSERT INTO app_settings (appid, auth_mode) VALUES ('demo', 2);"
                    "INSERT INTO auth_providers (appid, auth_type, secret, auth_url) VALUES "
                    "('demo', 1, '{}', 'jwt:HS256'), ('demo', 2, '{}', '{}'),"
                    "('demo', 3, '{}', '{}');",
                    jwt_key, backend_secret, backend.url("/with-secret"), backend_secret,
                    backend.url("/deny")));
        });
    ASSERT_TRUE(server.wait_for_line("Listening on UDP ports")) << server.out() << server.err();

    const auto now = testing::unix_now();
    const std::string valid = testing::mint_token(
        nlohmann::json{{"sub", "token-player"}, {"exp", now + 300}}, "HS256", jwt_key);
    const std::string forged = testing::mint_token(
        nlohmann::json{{"sub", "forger"}, {"exp", now + 300}}, "HS256",
        "not-the-key-but-long-enough-for-hs256-0123");
    std::vector<std::string> secrets{jwt_key, backend_secret, answer_secret, valid, forged,
                                     // The backend's own words go to the client only.
                                     "banned until Friday"};
    const struct {
        std::uint8_t type;
        ser::ParameterMap extra;
        std::int16_t code;
    } calls[] = {
        {1, {{param::kClientAuthenticationData, Value(valid)}}, return_code::kOk},
        {1, {{param::kClientAuthenticationData, Value(forged)}}, return_code::kAuthenticationRefused},
        {2, {{param::kClientAuthenticationParameters, Value("player=carol")}}, return_code::kOk},
        {3, {}, return_code::kAuthenticationRefused},
    };
    for (const auto& call : calls) {
        TestClient client(ports[0]);
        ASSERT_TRUE(client.connected());
        ser::ParameterMap parameters{{param::kApplicationId, Value("demo")},
                                     {param::kClientAuthenticationType, Value(call.type)}};
        for (const auto& entry : call.extra)
            parameters[entry.key] = entry.value;
        const auto answer = client.call(request(operation::kAuthenticate, std::move(parameters)));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->return_code, call.code) << answer->debug_message.value_or("");
        if (answer->return_code == return_code::kOk)
            secrets.push_back(text_parameter(*answer, param::kToken));
    }
    const auto metrics = http_get(admin_port, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("tarko_auth_provider_calls_total{kind=\"jwt\",result=\"accepted\"} 1"),
              std::string::npos);
    server.stop();
    for (const auto& secret : secrets) {
        EXPECT_EQ(server.out().find(secret), std::string::npos) << secret << " in the log";
        EXPECT_EQ(server.err().find(secret), std::string::npos) << secret << " on stderr";
        EXPECT_EQ(metrics->body.find(secret), std::string::npos) << secret << " in the metrics";
    }
    // The reasons are there, in words of their own.
    EXPECT_NE(server.out().find("Authentication provider refused the client: refused by the backend"),
              std::string::npos);
    EXPECT_NE(server.out().find("Client has authenticated as: proven-carol"), std::string::npos);
}

}  // namespace
}  // namespace tarko::e2e
