// The name server: authentication under every application setting, the
// connection limit, tokens, and the region list with master addresses.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <fmt/format.h>

#include "master_session.hpp"
#include "server_process.hpp"
#include "settings_file.hpp"
#include "test_client.hpp"

namespace tarko::e2e {
namespace {

using ser::ParameterMap;
using ser::Value;

// A name server backed by a settings database holding `rows`.
class SettingsServer {
public:
    // `rows` is SQL text that the callback runs into settings.db in the directory it is handed;
    // the config names the same file by a relative path. The callback holds `rows` by reference,
    // so it may run only while the constructor's argument is alive.
    SettingsServer(const std::string& rows, const std::string& extra_config = {})
        : ports_(free_udp_ports(3)),
          server_(three_role_config(ports_[0], ports_[1], ports_[2]) +
                      "SettingsDatabase: settings.db\n" + extra_config,
                  {}, [&rows](const std::string& directory) {
                      write_settings_database(directory + "/settings.db", rows);
                  }) {}

    bool started() { return server_.wait_for_line("Listening on UDP ports").has_value(); }
    std::uint16_t name_port() const { return ports_[0]; }
    std::uint16_t master_port() const { return ports_[1]; }
    ServerProcess& process() { return server_; }

private:
    // Must stay declared before server_, whose config text is built from these ports during
    // initialisation.
    std::vector<std::uint16_t> ports_;
    ServerProcess server_;
};

// One row of the authentication table. A return_code of 0 makes the test check user_id; any other
// value makes it check text and the disconnect, so the field that does not apply is left empty.
struct AuthCase {
    std::string name;
    std::string app_row;  // values after appid: auth_mode, uid mode, prefix
    ParameterMap parameters;
    std::int16_t return_code;
    std::string text;     // expected debug message (for refusals)
    std::string user_id;  // expected user id pattern (ECMAScript), for successes
};

// GoogleTest finds this through the namespace of AuthCase and prints the case's name in failure
// messages instead of the bytes of the struct.
void PrintTo(const AuthCase& c, std::ostream* out) {
    *out << c.name;
}

class AuthenticationTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(AuthenticationTest, AnswersAndKeepsOrDropsTheClient) {
    const auto& c = GetParam();
    SettingsServer server(fmt::format(
        "INSERT INTO app_settings (appid, auth_mode, custom_anonymous_uid_mode, "
        "anonymous_uid_prefix) VALUES ('demo', {});"
        "INSERT INTO auth_providers (appid, auth_type, is_allowed) VALUES ('demo', 3, 1);"
        "INSERT INTO auth_providers (appid, auth_type, is_allowed) VALUES ('demo', 4, 0);",
        c.app_row));
    ASSERT_TRUE(server.started());
    TestClient client(server.name_port());
    ASSERT_TRUE(client.connected());
    const auto response = client.call(request(operation::kAuthenticate, c.parameters));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->return_code, c.return_code) << response->debug_message.value_or("");
    if (c.return_code != 0) {
        EXPECT_EQ(response->debug_message, c.text);
        EXPECT_TRUE(client.wait_disconnected());
        return;
    }
    EXPECT_TRUE(std::regex_match(text_parameter(*response, param::kUserId), std::regex(c.user_id)))
        << text_parameter(*response, param::kUserId);
    EXPECT_EQ(text_parameter(*response, param::kToken).size(), 32U);
    EXPECT_EQ(text_parameter(*response, param::kAddress),
              fmt::format("127.0.0.1:{}", server.master_port()));
}

// Matches a generated id: exactly 32 hexadecimal digits, upper case only. Cases with a prefix put
// "anon-" in front of it.
const std::string kHex32 = "[0-9A-F]{32}";

INSTANTIATE_TEST_SUITE_P(
    Modes, AuthenticationTest,
    ::testing::Values(
        AuthCase{"WeakKeepsTheClientsId",
                 "0, 0, ''",
                 {{param::kApplicationId, Value("demo")}, {param::kUserId, Value("bob")}},
                 return_code::kOk,
                 "",
                 "bob"},
        AuthCase{"WeakGeneratesAnIdWhenNoneIsGiven",
                 "0, 0, ''",
                 {{param::kApplicationId, Value("demo")}},
                 return_code::kOk,
                 "",
                 kHex32},
        AuthCase{"WeakAcceptsAnyProviderType",
                 "0, 0, ''",
                 {{param::kApplicationId, Value("demo")},
                  {param::kClientAuthenticationType, Value(std::uint8_t{9})}},
                 return_code::kOk,
                 "",
                 kHex32},
        AuthCase{"AnonymousWithPrefixKeepsTheClientsId",
                 "1, 1, 'anon-'",
                 {{param::kApplicationId, Value("demo")}, {param::kUserId, Value("bob")}},
                 return_code::kOk,
                 "",
                 "anon-bob"},
        AuthCase{"AnonymousWithPrefixGeneratesAnId",
                 "1, 1, 'anon-'",
                 {{param::kApplicationId, Value("demo")}},
                 return_code::kOk,
                 "",
                 "anon-" + kHex32},
        AuthCase{"ForceRandomIgnoresTheClientsId",
                 "1, 2, 'anon-'",
                 {{param::kApplicationId, Value("demo")}, {param::kUserId, Value("bob")}},
                 return_code::kOk,
                 "",
                 "anon-" + kHex32},
        AuthCase{"AnonymousRefusesAProviderWithoutUserId",
                 "1, 0, ''",
                 {{param::kApplicationId, Value("demo")},
                  {param::kClientAuthenticationType, Value(std::uint8_t{4})}},
                 return_code::kInvalidAuthentication,
                 "User ID is required for custom authentication",
                 ""},
        // An allowed row that names no provider (no auth_url, no secret).
        AuthCase{"AnonymousRefusesAnUnconfiguredProvider",
                 "1, 0, ''",
                 {{param::kApplicationId, Value("demo")},
                  {param::kClientAuthenticationType, Value(std::uint8_t{3})}},
                 return_code::kAuthenticationRefused,
                 "Authentication provider unavailable (not configured)",
                 ""},
        AuthCase{"AnonymousRefusesADisallowedProvider",
                 "1, 0, ''",
                 {{param::kApplicationId, Value("demo")},
                  {param::kClientAuthenticationType, Value(std::uint8_t{4})},
                  {param::kUserId, Value("bob")}},
                 return_code::kAuthenticationRefused,
                 "Authentication provider is not allowed",
                 ""},
        AuthCase{"AnonymousRefusesAnUnlistedProvider",
                 "1, 0, ''",
                 {{param::kApplicationId, Value("demo")},
                  {param::kClientAuthenticationType, Value(std::uint8_t{5})},
                  {param::kUserId, Value("bob")}},
                 return_code::kAuthenticationRefused,
                 "Authentication provider is not allowed",
                 ""},
        AuthCase{"StrictRefusesAnonymous",
                 "2, 0, ''",
                 {{param::kApplicationId, Value("demo")}},
                 return_code::kAuthenticationRefused,
                 "Anonymous authentication is not allowed",
                 ""},
        AuthCase{"StrictRefusesAnUnconfiguredProvider",
                 "2, 0, ''",
                 {{param::kApplicationId, Value("demo")},
                  {param::kClientAuthenticationType, Value(std::uint8_t{3})},
                  {param::kUserId, Value("bob")}},
                 return_code::kAuthenticationRefused,
                 "Authentication provider unavailable (not configured)",
                 ""},
        AuthCase{"UnlistedAppIdIsInvalid",
                 "0, 0, ''",
                 {{param::kApplicationId, Value("other")}},
                 return_code::kInvalidAuthentication,
                 "Invalid app id",
                 ""},
        AuthCase{"MissingAppIdIsAParameterError",
                 "0, 0, ''",
                 {{param::kUserId, Value("bob")}},
                 return_code::kInvalidOperation,
                 "Missing required parameter 'ApplicationId' (wire_key=224), expected type "
                 "string.",
                 ""}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(NameServer, AppsWithoutARowUseTheUnknownRow) {
    SettingsServer server("INSERT INTO app_settings (appid, auth_mode) VALUES ('unknown', 2);");
    ASSERT_TRUE(server.started());
    TestClient client(server.name_port());
    ASSERT_TRUE(client.connected());
    const auto response = client.call(
        request(operation::kAuthenticate, {{param::kApplicationId, Value("anything")}}));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->return_code, return_code::kAuthenticationRefused);
    EXPECT_EQ(response->debug_message, "Anonymous authentication is not allowed");
}

TEST(NameServer, MaxPeersOfAnAppIsEnforced) {
    SettingsServer server(
        "INSERT INTO app_settings (appid, auth_mode, max_peers) VALUES ('demo', 0, 1);");
    ASSERT_TRUE(server.started());
    TestClient first(server.name_port());
    ASSERT_TRUE(first.connected());
    const auto accepted =
        first.call(request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")}}));
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->return_code, return_code::kOk);
    // The first client's record waits in the store once it leaves.
    first.disconnect();
    ASSERT_TRUE(server.process().wait_for_line("Client is now disconnected"));
    TestClient second(server.name_port());
    ASSERT_TRUE(second.connected());
    for (int i = 0; i < 3; ++i) {
        ser::InternalOperationRequest ping;
        ping.operation_code = 1;
        ASSERT_TRUE(second.send_internal(ping));
        ASSERT_TRUE(second.receive());
    }
    const auto refused =
        second.call(request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")}}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->return_code, return_code::kMaxCcuReached);
    EXPECT_EQ(refused->debug_message, "Max CCU of 1 reached");
}

TEST(NameServer, ReadOnlySettingsWithoutTablesStopTheStart) {
    // A read-only database that was never migrated has no tables: every
    // application would be refused, one client at a time, so the start ends
    // with the reason instead.
    const auto ports = free_udp_ports(3);
    // The ":ro" suffix belongs to the setting only; the file on disk is plain settings.db. DROP
    // TABLE without IF EXISTS needs the tables to be there, so this relies on
    // write_settings_database creating them before it runs the given text.
    ServerProcess server(
        three_role_config(ports[0], ports[1], ports[2]) + "SettingsDatabase: settings.db:ro\n", {},
        [](const std::string& directory) {
            write_settings_database(directory + "/settings.db",
                                    "DROP TABLE auth_providers;"
                                    "DROP TABLE app_settings;");
        });
    // The process is expected to end by itself, so the test waits for the exit and not for the
    // listening line.
    const auto status = server.wait_exit();
    ASSERT_TRUE(status);
    // Checking `exited` as well as the code tells an orderly exit with status 1 from an end by a
    // signal.
    EXPECT_TRUE(status->exited && status->code == 1);
    EXPECT_NE(server.err().find("Cannot use the settings database 'settings.db:ro': no such table"),
              std::string::npos)
        << server.err();
}

TEST(NameServer, BrokenSettingsDatabaseStopsStartUp) {
    const auto ports = free_udp_ports(3);
    // No prepare callback is passed, so nothing here creates the "missing" directory and the
    // database cannot be opened.
    ServerProcess server(three_role_config(ports[0], ports[1], ports[2]) +
                         "SettingsDatabase: missing/settings.db\n");
    const auto status = server.wait_exit();
    ASSERT_TRUE(status);
    // Looser than the test above: any end other than a normal exit with 0 passes.
    EXPECT_FALSE(status->exited && status->code == 0);
    // This line on standard output shows that the start got as far as the settings database before
    // it failed.
    EXPECT_NE(server.out().find("Using settings database!"), std::string::npos);
    EXPECT_NE(server.err().find("can't connect database"), std::string::npos);
}

TEST(NameServer, MaxConnectionsCountsEveryClientOfTheProcess) {
    const auto ports = free_udp_ports(3);
    ServerProcess server(three_role_config(ports[0], ports[1], ports[2]) + "MaxConnections: 2\n");
    ASSERT_TRUE(server.wait_for_line("Listening on UDP ports"));
    TestClient first(ports[0]);
    TestClient second(ports[1]);
    ASSERT_TRUE(first.connected() && second.connected());
    // Both are known to the server once they were answered.
    ASSERT_TRUE(first.call(request(99)));
    ASSERT_TRUE(second.call(request(99)));
    TestClient third(ports[0]);
    ASSERT_TRUE(third.connected());
    const auto response =
        third.call(request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")}}));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->return_code, return_code::kMaxCcuReached);
    EXPECT_EQ(response->debug_message, "Max CCU of 2 reached");
    EXPECT_TRUE(third.wait_disconnected());
}

TEST(NameServer, KeyExchangeThenEncryptedAuthentication) {
    const auto ports = free_udp_ports(3);
    ServerProcess server(three_role_config(ports[0], ports[1], ports[2]));
    ASSERT_TRUE(server.wait_for_line("Listening on UDP ports"));
    TestClient client(ports[0]);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.exchange_keys());
    ASSERT_TRUE(client.send_request(
        request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")}}), true));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->encrypted);
    const auto* response = std::get_if<ser::OperationResponseMessage>(&answer->message);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->return_code, return_code::kOk);
    EXPECT_EQ(text_parameter(*response, param::kToken).size(), 32U);
}

TEST(NameServer, RegionsWithMasterAddressesAndProxies) {
    const auto ports = free_udp_ports(3);
    const std::string config = servers_config(
        {.name = server_entry(ports[0]),
         .master = server_entry(ports[1], {"proxies:", "  - protocol: WebSocket",
                                           "    address: wss://master.example:443"})},
        "Regions:\n  - eu\n  - us\n");
    ServerProcess server(config);
    ASSERT_TRUE(server.wait_for_line("Listening on UDP ports"));

    struct Case {
        std::optional<std::uint8_t> transport;
        std::string address;
    };
    for (const Case& c : {Case{std::nullopt, fmt::format("127.0.0.1:{}", ports[1])},
                          Case{std::uint8_t{2}, "wss://master.example:443"},
                          Case{std::uint8_t{1}, fmt::format("127.0.0.1:{}", ports[1])}}) {
        SCOPED_TRACE(c.address);
        TestClient client(ports[0]);
        ASSERT_TRUE(client.connected());
        if (c.transport) {
            ser::InternalOperationRequest info;
            info.operation_code = internal_operation::kTransportInformation;
            info.parameters[internal_param::kTransportProtocol] = Value(*c.transport);
            ASSERT_TRUE(client.send_internal(info));
        }
        const auto response = client.call(request(operation::kGetRegions));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->return_code, return_code::kOk);
        const std::vector<std::string> regions{"eu", "us"};
        const std::vector<std::string> addresses{c.address, c.address};
        EXPECT_EQ(response->parameters.find_parameter(param::kRegion), Value(regions));
        EXPECT_EQ(response->parameters.find_parameter(param::kAddress), Value(addresses));
    }
}

TEST(NameServer, ATokenIsTakenOnlyOnce) {
    const auto ports = free_udp_ports(3);
    ServerProcess server(three_role_config(ports[0], ports[1], ports[2]));
    ASSERT_TRUE(server.wait_for_line("Listening on UDP ports"));
    std::string token;
    {
        TestClient issuer(ports[0]);
        ASSERT_TRUE(issuer.connected());
        const auto issued = issuer.call(
            request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")}}));
        ASSERT_TRUE(issued);
        token = text_parameter(*issued, param::kToken);
        issuer.disconnect();
        ASSERT_TRUE(server.wait_for_line("Client is now disconnected"));
    }
    TestClient first(ports[0]);
    TestClient second(ports[0]);
    ASSERT_TRUE(first.connected() && second.connected());
    for (int i = 0; i < 3; ++i) {
        ser::InternalOperationRequest ping;
        ping.operation_code = 1;
        ASSERT_TRUE(first.send_internal(ping));
        ASSERT_TRUE(first.receive());
    }
    const auto taken =
        first.call(request(operation::kAuthenticate, {{param::kToken, Value(token)}}));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->return_code, return_code::kOk);
    EXPECT_NE(text_parameter(*taken, param::kToken), token);  // renewed
    const auto again =
        second.call(request(operation::kAuthenticateOnce, {{param::kToken, Value(token)}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->return_code, return_code::kNoPersistentPeer);
    EXPECT_EQ(again->debug_message, "Authentication failure: Got no persistent peer data");
    EXPECT_TRUE(second.wait_disconnected());
}

}  // namespace
}  // namespace tarko::e2e
