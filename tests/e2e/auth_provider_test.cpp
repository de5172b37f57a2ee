// Players an authentication provider vouches for, through the real server:
// signed tokens checked in process and a game's backend over HTTP(S) on
// loopback. The proven user id travels name → master → game; every refusal
// reaches the client with its reason class and the client is let go; a slow
// backend holds up nobody but its own clients.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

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

using namespace std::chrono_literals;
using ser::Value;
using Clock = std::chrono::steady_clock;

const std::string kMacKey = "e2e-hmac-key-0123456789abcdefghijklmnop";
const std::string kBackendSecret = "backend-signing-secret-42";

enum AuthType : std::uint8_t {
    kJwtHs256 = 1,
    kJwtRs256 = 2,
    kJwtEs256 = 3,
    kAllow = 10,
    kDeny = 11,
    kSlow = 12,
    kStatus500 = 13,
    kGarbage = 14,
    kBig = 15,
    kRedirect = 16,
    kNoConnection = 17,
    kHttps = 18,
    kWrongSecret = 19,
};

struct Keys {
    testing::KeyPair rsa = testing::make_rsa_key();
    testing::KeyPair ec = testing::make_ec_key();
};

const Keys& keys() {
    static const Keys made;
    return made;
}

std::string provider_row(std::uint8_t type, const std::string& url, const std::string& secret) {
    return fmt::format(
        "INSERT INTO auth_providers (appid, auth_type, is_allowed, secret, auth_url) VALUES "
        "('demo', {}, 1, '{}', '{}');",
        type, secret, url);
}

// The server with every provider of the tests: the name server's app "demo"
// takes providers only.
class ProviderServer {
public:
    ProviderServer(AuthBackend& http, AuthBackend& https, const std::string& extra_config = {})
        : ports_(free_udp_ports(3)),
          admin_port_(free_tcp_port()),
          process_(three_role_config(ports_[0], ports_[1], ports_[2]) +
                       "SettingsDatabase: settings.db\n"
                       "AuthProviders:\n  timeout_ms: 1000\n  max_pending_per_app: 20\n" +
                       extra_config + admin_http_config(admin_port_),
                   {}, [&](const std::string& directory) {
                       std::string rows =
                           "INSERT INTO app_settings (appid, auth_mode, custom_anonymous_uid_mode) "
                           "VALUES ('demo', 2, 0);";
                       rows += provider_row(kJwtHs256, "jwt:HS256", kMacKey);
                       rows += provider_row(kJwtRs256, "jwt:RS256", keys().rsa.public_pem);
                       rows += provider_row(kJwtEs256, "jwt:ES256?aud=my-game", keys().ec.public_pem);
                       const std::pair<AuthType, const char*> paths[] = {
                           {kAllow, "/allow"},         {kDeny, "/deny"},
                           {kSlow, "/slow"},           {kStatus500, "/status500"},
                           {kGarbage, "/garbage"},     {kBig, "/big"},
                           {kRedirect, "/redirect"}};
                       for (const auto& [type, path] : paths)
                           rows += provider_row(type, http.url(path), kBackendSecret);
                       rows += provider_row(kNoConnection,
                                            fmt::format("http://127.0.0.1:{}/allow", free_tcp_port()),
                                            kBackendSecret);
                       rows += provider_row(kHttps, https.url("/allow"), kBackendSecret);
                       rows += provider_row(kWrongSecret, http.url("/allow"), "not-the-secret");
                       write_settings_database(directory + "/settings.db", rows);
                   }) {}

    bool started() { return process_.wait_for_line("Listening on UDP ports").has_value(); }
    std::uint16_t name_port() const { return ports_[0]; }
    std::uint16_t admin_port() const { return admin_port_; }
    ServerProcess& process() { return process_; }

private:
    std::vector<std::uint16_t> ports_;
    std::uint16_t admin_port_;
    ServerProcess process_;
};

ser::OperationRequestMessage provider_request(std::uint8_t type, ser::ParameterMap extra = {}) {
    ser::ParameterMap parameters{{param::kApplicationId, Value("demo")},
                                 {param::kAppVersion, Value("1.0")},
                                 {param::kClientAuthenticationType, Value(type)}};
    for (const auto& entry : extra)
        parameters[entry.key] = entry.value;
    return request(operation::kAuthenticate, std::move(parameters));
}

ser::OperationRequestMessage token_request(std::uint8_t type, const std::string& token) {
    return provider_request(type, {{param::kClientAuthenticationData, Value(token)},
                                   {param::kUserId, Value("claimed-by-client")}});
}

nlohmann::json claims(const std::string& subject) {
    const auto now = testing::unix_now();
    return {{"sub", subject}, {"exp", now + 300}, {"iat", now}, {"aud", "my-game"}};
}

// The three servers of the road with the name server's answer; the user id
// the master and the game server logged for the client.
void travel(ProviderServer& server, const ser::OperationResponseMessage& named,
            const std::string& game_id) {
    GameClient master(port_of(text_parameter(named, param::kAddress)));
    ASSERT_TRUE(master.ready());
    const auto at_master = master.call(
        request(operation::kAuthenticate, {{param::kToken, Value(text_parameter(named, param::kToken))}}));
    ASSERT_TRUE(at_master && at_master->return_code == return_code::kOk);
    const auto created = master.call(request(operation::kCreateGame, {{param::kGameId, Value(game_id)}}));
    ASSERT_TRUE(created && created->return_code == return_code::kOk);
    master.disconnect();
    GameClient game(port_of(text_parameter(*created, param::kAddress)));
    ASSERT_TRUE(game.ready());
    const auto admitted = game.call(request(
        operation::kAuthenticate, {{param::kToken, Value(text_parameter(*created, param::kToken))}}));
    ASSERT_TRUE(admitted && admitted->return_code == return_code::kOk);
    const auto entered = game.call(request(operation::kCreateGame, {{param::kGameId, Value(game_id)}}));
    ASSERT_TRUE(entered && entered->return_code == return_code::kOk);
    ASSERT_TRUE(server.process().wait_for_line("Successfully joined game: " + game_id));
}

// How many times the server logged the client's authentication as `user`.
std::size_t authentications_as(ProviderServer& server, const std::string& user) {
    server.process().read_available();
    const std::string& out = server.process().out();
    const std::string needle = "Client has authenticated as: " + user + "\n";
    std::size_t count = 0;
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at + 1))
        ++count;
    return count;
}

class AuthProviderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        directory_ = new std::string(make_directory());
        certificates_ = new TestCertificates(make_test_certificates(*directory_));
        http_ = new AuthBackend({kBackendSecret, {}, {}, 3.0, {}});
        https_ = new AuthBackend(
            {kBackendSecret, certificates_->cert_file, certificates_->key_file, 3.0, {}});
        ASSERT_TRUE(http_->started() && https_->started());
        server_ = new ProviderServer(*http_, *https_);
        ASSERT_TRUE(server_->started()) << server_->process().out() << server_->process().err();
    }
    static void TearDownTestSuite() {
        delete server_;
        delete https_;
        delete http_;
        delete certificates_;
        std::filesystem::remove_all(*directory_);
        delete directory_;
    }
    static std::string make_directory() {
        char pattern[] = "/tmp/tarko-auth-e2e-XXXXXX";
        return ::mkdtemp(pattern);
    }

    static std::string* directory_;
    static TestCertificates* certificates_;
    static AuthBackend* http_;
    static AuthBackend* https_;
    static ProviderServer* server_;
};

std::string* AuthProviderTest::directory_ = nullptr;
TestCertificates* AuthProviderTest::certificates_ = nullptr;
AuthBackend* AuthProviderTest::http_ = nullptr;
AuthBackend* AuthProviderTest::https_ = nullptr;
ProviderServer* AuthProviderTest::server_ = nullptr;

TEST_F(AuthProviderTest, TokenPlayersTravelUnderTheirSubject) {
    const struct {
        std::uint8_t type;
        const char* alg;
        std::string key;
    } rows[] = {
        {kJwtHs256, "HS256", kMacKey},
        {kJwtRs256, "RS256", keys().rsa.private_pem},
        {kJwtEs256, "ES256", keys().ec.private_pem},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.alg);
        const std::string subject = fmt::format("jwt-player-{}", row.alg);
        GameClient name(server_->name_port());
        ASSERT_TRUE(name.ready());
        const auto named =
            name.call(token_request(row.type, testing::mint_token(claims(subject), row.alg, row.key)));
        ASSERT_TRUE(named);
        ASSERT_EQ(named->return_code, return_code::kOk) << named->debug_message.value_or("");
        EXPECT_EQ(text_parameter(*named, param::kUserId), subject);
        name.disconnect();
        travel(*server_, *named, fmt::format("jwt-room-{}", row.alg));
        EXPECT_EQ(authentications_as(*server_, subject), 3U);
    }
    // A refused token reaches the client with its reason, and the client is let go.
    TestClient refused(server_->name_port());
    ASSERT_TRUE(refused.connected());
    auto expired = claims("late");
    expired["exp"] = testing::unix_now() - 120;
    const auto answer = refused.call(token_request(kJwtHs256, testing::mint_token(expired, "HS256", kMacKey)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->return_code, return_code::kAuthenticationRefused);
    EXPECT_EQ(answer->debug_message, "Invalid token: expired");
    EXPECT_TRUE(refused.wait_disconnected());
}

TEST_F(AuthProviderTest, BackendPlayerTravelsUnderTheProvenId) {
    GameClient name(server_->name_port());
    ASSERT_TRUE(name.ready());
    const auto named = name.call(provider_request(
        kAllow, {{param::kClientAuthenticationParameters, Value("player=bob&level=3")},
                 {param::kUserId, Value("mallory")}}));
    ASSERT_TRUE(named);
    ASSERT_EQ(named->return_code, return_code::kOk) << named->debug_message.value_or("");
    EXPECT_EQ(text_parameter(*named, param::kUserId), "proven-bob");
    name.disconnect();
    travel(*server_, *named, "backend-room");
    EXPECT_EQ(authentications_as(*server_, "proven-bob"), 3U);
    EXPECT_EQ(authentications_as(*server_, "mallory"), 0U);
}

TEST_F(AuthProviderTest, EveryBackendFailureRefusesWithItsReason) {
    const struct {
        std::uint8_t type;
        const char* text;
    } rows[] = {
        {kDeny, "Authentication refused by the backend: banned until Friday"},
        {kStatus500, "Authentication provider unavailable (HTTP 500)"},
        {kGarbage, "Authentication provider unavailable (malformed answer)"},
        {kBig, "Authentication provider unavailable (answer too large)"},
        {kRedirect, "Authentication provider unavailable (redirected)"},
        {kNoConnection, "Authentication provider unavailable (no connection)"},
        // The backend checks the signature and refuses a wrong one with 401.
        {kWrongSecret, "Authentication provider unavailable (HTTP 401)"},
        // Its certificate's authority is not among the system's.
        {kHttps, "Authentication provider unavailable (TLS failure)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        TestClient client(server_->name_port());
        ASSERT_TRUE(client.connected());
        const auto answer = client.call(
            provider_request(row.type, {{param::kClientAuthenticationParameters, Value("player=x")}}));
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->return_code, return_code::kAuthenticationRefused);
        EXPECT_EQ(answer->debug_message, row.text);
        EXPECT_TRUE(client.wait_disconnected());
    }
}

TEST_F(AuthProviderTest, HttpsBackendIsTrustedWithItsAuthorityConfigured) {
    ProviderServer trusting(*http_, *https_,
                            fmt::format("  ca_file: {}\n", certificates_->ca_file));
    ASSERT_TRUE(trusting.started()) << trusting.process().err();
    TestClient client(trusting.name_port());
    ASSERT_TRUE(client.connected());
    const auto answer = client.call(
        provider_request(kHttps, {{param::kClientAuthenticationParameters, Value("player=tls")}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->return_code, return_code::kOk) << answer->debug_message.value_or("");
    EXPECT_EQ(text_parameter(*answer, param::kUserId), "proven-tls");
}

// Pings answered while clients wait for a slow backend: the longest wait for
// an answer, over `pings` pings.
std::chrono::milliseconds longest_ping(TestClient& client, int pings) {
    std::chrono::milliseconds longest{0};
    for (int i = 0; i < pings; ++i) {
        ser::InternalOperationRequest ping;
        ping.operation_code = internal_operation::kPing;
        const auto sent = Clock::now();
        if (!client.send_internal(ping) || !client.receive())
            return std::chrono::hours(1);
        longest = std::max(longest,
                           std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent));
    }
    return longest;
}

TEST_F(AuthProviderTest, SlowBackendTimesOutWhileEveryoneElseIsServed) {
    TestClient waiting(server_->name_port());
    ASSERT_TRUE(waiting.connected());
    const auto sent = Clock::now();
    ASSERT_TRUE(waiting.send_request(provider_request(kSlow)));

    // Meanwhile the same process answers pings and runs a game room.
    TestClient pinger(server_->name_port());
    ASSERT_TRUE(pinger.connected());
    // Generous: a loaded CI machine under ASan, not a speed goal.
    EXPECT_LT(longest_ping(pinger, 5), 400ms);
    GameClient named(server_->name_port());
    ASSERT_TRUE(named.ready());
    const auto token = testing::mint_token(claims("room-player"), "HS256", kMacKey);
    const auto answer = named.call(token_request(kJwtHs256, token));
    ASSERT_TRUE(answer && answer->return_code == return_code::kOk);
    named.disconnect();
    travel(*server_, *answer, "room-beside-a-slow-backend");

    const auto refused = waiting.receive_response();
    const auto waited = Clock::now() - sent;
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->return_code, return_code::kAuthenticationRefused);
    EXPECT_EQ(refused->debug_message, "Authentication provider timed out");
    // The configured time-out (1000 ms), not the backend's 3 s.
    EXPECT_GE(waited, 900ms);
    EXPECT_LT(waited, 2900ms);
    EXPECT_TRUE(waiting.wait_disconnected());
}

TEST(AuthProviderCrowd, FiftyAtOnceThroughASlowBackendAreBoundedAndTheLoopServes) {
    AuthBackend http({kBackendSecret, {}, {}, 3.0, {}});
    AuthBackend https({kBackendSecret, {}, {}, 3.0, {}});
    ASSERT_TRUE(http.started() && https.started());
    ProviderServer server(http, https);
    ASSERT_TRUE(server.started());

    constexpr int kClients = 50;
    constexpr int kBound = 20;  // max_pending_per_app of the server
    constexpr int kLeaving = 5;
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<TestClient>(server.name_port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    for (auto& client : clients)
        ASSERT_TRUE(client->send_request(provider_request(kSlow)));
    // The excess is refused at once as busy; the others wait for the
    // backend's time-out (1000 ms).
    int busy = 0;
    std::vector<TestClient*> waiting;
    std::vector<bool> answered(clients.size(), false);
    for (const auto until = Clock::now() + 600ms; Clock::now() < until;) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (answered[i])
                continue;
            if (const auto answer = clients[i]->receive_response(2ms)) {
                EXPECT_EQ(answer->debug_message, "Authentication provider busy");
                answered[i] = true;
                ++busy;
            }
        }
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        if (!answered[i])
            waiting.push_back(clients[i].get());
    }
    EXPECT_EQ(busy, kClients - kBound);
    ASSERT_EQ(waiting.size(), static_cast<std::size_t>(kBound));
    // Some leave while they wait: their answers are dropped.
    for (int i = 0; i < kLeaving; ++i)
        waiting[static_cast<std::size_t>(i)]->disconnect();

    TestClient pinger(server.name_port());
    ASSERT_TRUE(pinger.connected());
    EXPECT_LT(longest_ping(pinger, 5), 400ms);

    for (std::size_t i = kLeaving; i < waiting.size(); ++i) {
        const auto answer = waiting[i]->receive_response();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->debug_message, "Authentication provider timed out");
    }
    // Once the checks are over the bound holds no room any more.
    std::this_thread::sleep_for(200ms);
    TestClient after(server.name_port());
    ASSERT_TRUE(after.connected());
    const auto allowed = after.call(
        provider_request(kAllow, {{param::kClientAuthenticationParameters, Value("player=late")}}));
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->return_code, return_code::kOk) << allowed->debug_message.value_or("");

    const auto metrics = http_get(server.admin_port(), "/metrics");
    ASSERT_TRUE(metrics);
    const auto has = [&](const std::string& line) {
        return metrics->body.find(line + "\n") != std::string::npos;
    };
    EXPECT_TRUE(has(fmt::format(
        "tarko_auth_provider_calls_total{{kind=\"backend\",result=\"busy\"}} {}", kClients - kBound)))
        << metrics->body;
    EXPECT_TRUE(has(fmt::format(
        "tarko_auth_provider_calls_total{{kind=\"backend\",result=\"timeout\"}} {}", kBound - kLeaving)));
    EXPECT_TRUE(has(fmt::format(
        "tarko_auth_provider_calls_total{{kind=\"backend\",result=\"abandoned\"}} {}", kLeaving)));
    EXPECT_TRUE(has("tarko_auth_provider_calls_total{kind=\"backend\",result=\"accepted\"} 1"));
    EXPECT_TRUE(has("tarko_auth_provider_pending 0"));
}

}  // namespace
}  // namespace tarko::e2e
