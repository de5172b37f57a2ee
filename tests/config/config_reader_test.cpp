#include "config/config_reader.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>

#include "log/logger.hpp"
#include "tests/config/case_name.hpp"
#include "tests/config/config_printer.hpp"

namespace {

using server::ServerConfig;

// Leaves the other fields at their defaults, so a case adds only what its YAML sets.
ServerConfig server_of(ServerType type, std::uint16_t port) {
    ServerConfig server;
    server.type = type;
    server.port = port;
    return server;
}

struct ReadCase {
    // CaseName makes this part of the test's name, so it must be unique in its list and hold only
    // letters, digits and underscores.
    const char* name;
    std::string yaml;
    // Turns a default record into the expected one.
    std::function<void(ServerManagerConfig&)> expect;
};

// GoogleTest finds this by the argument's type, so it has to stay in the namespace of ReadCase. It
// keeps failure output to the case name, as the function object in the case has no readable form.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

// Its cases register under "Files/ConfigRead", so the plain TEST(ConfigRead, ...) tests further
// down form a separate suite and do not clash with this fixture.
class ConfigRead : public testing::TestWithParam<ReadCase> {};

TEST_P(ConfigRead, Reads) {
    ServerManagerConfig expected;
    GetParam().expect(expected);
    // The whole record is compared, so a key that also changes an unrelated setting makes the case
    // fail.
    EXPECT_EQ(parse_configuration(GetParam().yaml), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigRead,
    testing::Values(
        ReadCase{"EmptyMapKeepsDefaults", "Regions:\n  - eu\n",
                 [](auto& c) { c.regions = {"eu"}; }},
        ReadCase{"ServersInTypeNameOrder",
                 "Servers:\n"
                 "  NameServer:\n    - port: 5058\n"
                 "  MasterServer:\n    - port: 5055\n"
                 "  GameServer:\n    - port: 5056\n    - port: 5057\n",
                 [](auto& c) {
                     c.servers = {server_of(ServerType::GameServer, 5056),
                                  server_of(ServerType::GameServer, 5057),
                                  server_of(ServerType::MasterServer, 5055),
                                  server_of(ServerType::NameServer, 5058)};
                 }},
        ReadCase{"EveryServerKey",
                 "Servers:\n"
                 "  GameServer:\n"
                 "    - port: 5056\n"
                 "      allow_unsolicited: yes\n"
                 "      subprocess: TRUE\n"
                 "      stun_server: stun.example.org\n"
                 "      external_address: 203.0.113.5:5056\n"
                 "      proxies:\n"
                 "        - protocol: WebSocket\n"
                 "          address: wss://game.example.org/5056\n"
                 "        - address: 203.0.113.5:443\n"
                 "        - protocol: UDP\n"
                 "          address: 203.0.113.6:5056\n",
                 [](auto& c) {
                     ServerConfig s = server_of(ServerType::GameServer, 5056);
                     s.allow_unsolicited = true;
                     s.subprocess = true;
                     s.stun_host = "stun.example.org";
                     s.external_address = "203.0.113.5:5056";
                     s.proxies = {{ProxyProtocol::WebSocket, "wss://game.example.org/5056"},
                                  {ProxyProtocol::TCP, "203.0.113.5:443"},
                                  {ProxyProtocol::UDP, "203.0.113.6:5056"}};
                     c.servers = {s};
                 }},
        ReadCase{"StunMapWithHostOnly",
                 "Servers:\n  GameServer:\n    - port: 1\n      stun_server:\n"
                 "        host: stun.example.org\n",
                 [](auto& c) {
                     ServerConfig s = server_of(ServerType::GameServer, 1);
                     s.stun_host = "stun.example.org";
                     c.servers = {s};
                 }},
        ReadCase{"StunMapWithPort",
                 "Servers:\n  GameServer:\n    - port: 1\n      stun_server:\n"
                 "        host: stun.example.org\n        port: 3478\n",
                 [](auto& c) {
                     ServerConfig s = server_of(ServerType::GameServer, 1);
                     s.stun_host = "stun.example.org";
                     s.stun_port = 3478;
                     c.servers = {s};
                 }},
        ReadCase{"OldAddressKeyIsExternalAddress",
                 "Servers:\n  MasterServer:\n    - port: 2\n      address: 10.0.0.1:2\n",
                 [](auto& c) {
                     ServerConfig s = server_of(ServerType::MasterServer, 2);
                     s.external_address = "10.0.0.1:2";
                     c.servers = {s};
                 }},
        ReadCase{"NoneValuesOfOptionalKeysAreAbsent",
                 "Servers:\n  GameServer:\n    - port: 3\n      stun_server: |\n"
                 "      proxies: |\n      subprocess: |\nHTTP:\n  port: |\n",
                 [](auto& c) {
                     c.servers = {server_of(ServerType::GameServer, 3)};
                     c.http = HttpServerConfig{};
                 }},
        ReadCase{"TopLevelScalars",
                 "EnableIPv6: false\nNoBanner: Yes\nMaxGamePeers: 16\nTickTimeBudget: 0\n"
                 "SettingsDatabase: /var/lib/tarko/settings.db\nDisconnectClientsOnStop: true\n",
                 [](auto& c) {
                     c.enable_ipv6 = false;
                     c.no_banner = true;
                     c.max_game_peers = 16;
                     c.tick_time_budget = 0;
                     c.settings_database = "/var/lib/tarko/settings.db";
                     c.disconnect_clients_on_stop = true;
                 }},
        ReadCase{"CcuAlias", "CCU: 100\n", [](auto& c) { c.max_connections = 100; }},
        ReadCase{"RegionsKeptAsWritten", "Regions:\n  - europe\n  - us\n",
                 [](auto& c) {
                     c.regions = {"europe", "us"};
                 }},
        ReadCase{"ExternalBlockIgnored", "External:\n  anything: [1, 2]\n", [](auto&) {}},
        ReadCase{"HttpActiveWithDefaults", "HTTP:\n  active: true\n",
                 [](auto& c) {
                     c.http = HttpServerConfig{true, "0.0.0.0", 5088, {}};
                 }},
        ReadCase{"HttpDisabledIsStillPresent",
                 "HTTP:\n  enabled: false\n  address: 127.0.0.1\n  port: 8080\n",
                 [](auto& c) {
                     c.http = HttpServerConfig{false, "127.0.0.1", 8080, {}};
                 }},
        ReadCase{"HttpWithoutSwitchIsDisabled", "HTTP:\n  port: 8080\n",
                 [](auto& c) {
                     c.http = HttpServerConfig{false, "0.0.0.0", 8080, {}};
                 }},
        ReadCase{"HttpToken", "HTTP:\n  enabled: true\n  token: s3cret\n",
                 [](auto& c) {
                     c.http = HttpServerConfig{true, "0.0.0.0", 5088, "s3cret"};
                 }},
        ReadCase{"ClusterDefaults", "Cluster:\n  redis: 10.0.0.5:6380\n",
                 [](auto& c) {
                     c.cluster = ClusterConfig{"10.0.0.5", 6380, "tarko", "", ""};
                 }},
        ReadCase{"ClusterEverything",
                 "Cluster:\n  redis: '[::1]:7000'\n  channel: games\n  node: eu-1\n"
                 "  password: pw\nGameServerChoice: least_loaded\n",
                 [](auto& c) {
                     c.cluster = ClusterConfig{"::1", 7000, "games", "eu-1", "pw"};
                     c.game_server_choice = GameServerChoice::LeastLoaded;
                 }},
        ReadCase{"LimitsGivenAndLeftOut",
                 "Limits:\n  send_queue_bytes: 8388608\n  half_open_per_port: 100\n"
                 "  half_open_per_address: 0\n",
                 [](auto& c) {
                     c.limits.send_queue_bytes = 8 << 20;
                     c.limits.half_open_per_port = 100;
                     c.limits.half_open_per_address = 0;
                 }},
        ReadCase{"LimitsOff",
                 "Limits:\n  send_queue_bytes: 0\n  half_open_per_prefix: 0\n"
                 "  missed_events_per_actor: 0\n",
                 [](auto& c) {
                     c.limits.send_queue_bytes = 0;
                     c.limits.half_open_per_prefix = 0;
                     c.limits.missed_events_per_actor = 0;
                 }},
        ReadCase{"KeyExchangeBounds",
                 "Limits:\n  key_exchanges_per_address: 0\n  key_exchange_burst_per_address: 8\n",
                 [](auto& c) {
                     c.limits.key_exchanges_per_address = 0;
                     c.limits.key_exchange_burst_per_address = 8;
                 }},
        ReadCase{"BacklogBounds",
                 "Limits:\n  missed_events_per_actor: 50\n  missed_bytes_per_actor: 65536\n",
                 [](auto& c) {
                     c.limits.missed_events_per_actor = 50;
                     c.limits.missed_bytes_per_actor = 65536;
                 }},
        ReadCase{"RemoteServerIsServedElsewhere",
                 "Servers:\n  GameServer:\n    - port: 4\n      remote: true\n"
                 "      external_address: 10.0.0.2:4\n",
                 [](auto& c) {
                     ServerConfig s = server_of(ServerType::GameServer, 4);
                     s.external_address = "10.0.0.2:4";
                     s.remote = true;
                     s.served_elsewhere = true;
                     c.servers = {s};
                 }}),
    tarko::test::CaseName());

struct BoolCase {
    // Carries its own leading blank, as it is joined straight to the colon; the last case leaves
    // the key without any value.
    const char* value;  // text behind "NoBanner:"
    bool expected;
};

TEST(ConfigRead, BoolValues) {
    // "true", "yes" and "1" mean true in any letter case. Other texts, "on" and "enabled" among
    // them, read as false without an error.
    const BoolCase cases[] = {{" true", true},   {" Yes", true}, {" TRUE", true},     {" 1", true},
                              {" yEs", true},    {" on", false}, {" enabled", false}, {" 0", false},
                              {" false", false}, {"", false}};
    for (const auto& c : cases) {
        // The loop runs every case through the same line, so the trace is what tells which text
        // failed.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_configuration(std::string("NoBanner:") + c.value + "\n").no_banner,
                  c.expected);
    }
}

struct NumberCase {
    const char* text;  // value of MaxConnections
    std::int32_t expected;
};

// Number texts keep the lenient reading: leading blanks, a sign and trailing
// text after the digits.
TEST(ConfigRead, NumberTextsReadAsStreamExtractionDoes) {
    // Reading stops at the first character that cannot continue a decimal number: "12.9" gives 12
    // and "0x10" gives 0, since the x ends it. Leading zeros do not mean octal, so "007" is 7. The
    // quotes around " 42" keep its leading blank from being trimmed by YAML. Both limits of a
    // 32-bit integer are accepted; one step beyond either is refused in the NumberFields cases
    // below.
    const NumberCase cases[] = {
        {"5055", 5055},
        {"+5055", 5055},
        {"-12", -12},
        {"5055 # note", 5055},
        {"5055abc", 5055},
        {"12.9", 12},
        {"0x10", 0},
        {"' 42'", 42},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(
            parse_configuration(std::string("MaxConnections: ") + c.text + "\n").max_connections,
            c.expected);
    }
}

TEST(ConfigRead, PortBounds) {
    // Wraps the text in a file with one game server; at(0) throws if the reader returned no
    // server.
    auto port_of = [](const char* text) {
        return parse_configuration(std::string("Servers:\n  GameServer:\n    - port: ") + text +
                                   "\n")
            .servers.at(0)
            .port;
    };
    // Zero is allowed as a server port, though the port of the cluster's Redis address refuses it
    // (ClusterRedisPortZero).
    EXPECT_EQ(port_of("0"), 0);
    EXPECT_EQ(port_of("65535"), 65535);
    // The sign alone is no reason to refuse: "-0" has the value zero, while "-1" is out of range
    // (NegativePort).
    EXPECT_EQ(port_of("-0"), 0);
}

struct ErrorCase {
    const char* name;
    std::string yaml;
    // The full error text, including the path to the fault, such as Servers.GameServer[0].port;
    // list indexes in it count from 0.
    std::string message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class ConfigReadError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ConfigReadError, FailsWithMessage) {
    try {
        parse_configuration(GetParam().yaml);
        // Reached only if parsing succeeded; it records the failure and leaves the test. An
        // exception of another type is not caught below, so GoogleTest reports it as a failure
        // too.
        FAIL() << "no error";
    } catch (const ConfigError& error) {
        // The right side is a std::string, so this compares the characters and not two pointers.
        EXPECT_EQ(error.what(), GetParam().message);
    }
}

// Cases append lines to this text, and the indentation decides where they land. Six blanks
// continue this first server, so the fault is at GameServer[0]; four blanks and a dash start
// another one at GameServer[1].
const std::string kGameServer = "Servers:\n  GameServer:\n    - port: 5056\n";

// Several cases hold two faults and fix which one is reported. Giving both connection limits comes
// before any other fault. Top-level blocks are checked in key order, so HTTP is reported before
// Servers although it is written later. Servers are checked one after the other, and within one
// server an unknown key comes before a bad value. Names of server types and protocols must match
// in letter case: "gameserver" and "udp" are refused. A list in brackets is not accepted for
// Regions.
INSTANTIATE_TEST_SUITE_P(
    Files, ConfigReadError,
    testing::Values(
        ErrorCase{"OnlyComments", "# nothing here\n\n", "Root of config must be a map"},
        ErrorCase{"RootSequence", "- a\n", "Root of config must be a map"},
        ErrorCase{"YamlError", "\tServers:\n",
                  "YAML Parsing failed: Tab found in offset. Line 1 column 0"},
        ErrorCase{"BothConnectionLimits", "MaxConnections: 10\nCCU: 10\n",
                  "Config error at root: use only one of 'MaxConnections' or 'CCU'"},
        ErrorCase{"BothConnectionLimitsBeforeOtherFaults", "Abc: 1\nMaxConnections: 1\nCCU: 1\n",
                  "Config error at root: use only one of 'MaxConnections' or 'CCU'"},
        ErrorCase{"UnknownTopLevelKey", "Server:\n  GameServer: []\n",
                  "Config error at Server: unknown top-level key: Server"},
        ErrorCase{"FirstFaultInKeyOrder", "Servers: x\nHTTP: y\n",
                  "Config error at HTTP: expected a map"},
        ErrorCase{"ServersNotMap", "Servers: x\n", "Config error at Servers: expected a map"},
        ErrorCase{"UnknownServerType", "Servers:\n  LobbyServer:\n    - port: 1\n",
                  "Config error at Servers.LobbyServer: Unknown ServerType: LobbyServer"},
        ErrorCase{"ServerTypeCaseMatters", "Servers:\n  gameserver:\n    - port: 1\n",
                  "Config error at Servers.gameserver: Unknown ServerType: gameserver"},
        ErrorCase{"ServerListNotSequence", "Servers:\n  GameServer:\n    port: 1\n",
                  "Config error at Servers.GameServer: expected a sequence"},
        ErrorCase{"ServerItemNotMap", "Servers:\n  GameServer:\n    - 5056\n",
                  "Config error at Servers.GameServer[0]: expected a map"},
        ErrorCase{"MissingPort", "Servers:\n  GameServer:\n    - subprocess: true\n",
                  "Config error at Servers.GameServer[0]: missing required key 'port'"},
        ErrorCase{"NonePortIsMissing", "Servers:\n  GameServer:\n    - port: |\n",
                  "Config error at Servers.GameServer[0]: missing required key 'port'"},
        ErrorCase{"UnknownKeyBeforeValues", kGameServer + "    - port: bad\n      ports: 5057\n",
                  "Config error at Servers.GameServer[1]: unknown key 'ports'"},
        ErrorCase{"ItemsInOrder",
                  "Servers:\n  GameServer:\n    - port: 1\n      proxies: x\n    - ports: 2\n",
                  "Config error at Servers.GameServer[0].proxies: expected a sequence"},
        ErrorCase{"StunServerSequence", kGameServer + "      stun_server:\n        - a\n",
                  "Config error at Servers.GameServer[0].stun_server: expected a string or a "
                  "map"},
        ErrorCase{"StunServerUnknownKey",
                  kGameServer + "      stun_server:\n        host: a\n        hostname: b\n",
                  "Config error at Servers.GameServer[0].stun_server: unknown key 'hostname'"},
        ErrorCase{"StunServerWithoutHost", kGameServer + "      stun_server:\n        port: 1\n",
                  "Config error at Servers.GameServer[0].stun_server: missing required key "
                  "'host'"},
        ErrorCase{"BothAddressKeys", kGameServer + "      external_address: a\n      address: b\n",
                  "Config error at Servers.GameServer[0]: use only one of 'external_address' or "
                  "'address'"},
        ErrorCase{"ProxyUnknownProtocol",
                  kGameServer + "      proxies:\n        - protocol: udp\n          address: a\n",
                  "Config error at Servers.GameServer[0].proxies[0].protocol: Unknown protocol: "
                  "udp"},
        ErrorCase{"ProxyNotMap", kGameServer + "      proxies:\n        - a\n",
                  "Config error at Servers.GameServer[0].proxies[0]: expected a map"},
        ErrorCase{"ProxyUnknownKey",
                  kGameServer + "      proxies:\n        - address: a\n        - port: 1\n",
                  "Config error at Servers.GameServer[0].proxies[1]: unknown key 'port'"},
        ErrorCase{"ProxyWithoutAddress", kGameServer + "      proxies:\n        - protocol: TCP\n",
                  "Config error at Servers.GameServer[0].proxies[0]: missing required key "
                  "'address'"},
        ErrorCase{"RegionsFlowList", "Regions: [eu, us]\n",
                  "Config error at Regions: expected a sequence"},
        ErrorCase{"HttpNotMap", "HTTP: on\n", "Config error at HTTP: expected a map"},
        ErrorCase{"HttpUnknownKey", "HTTP:\n  host: a\n",
                  "Config error at HTTP: unknown key 'host'"},
        ErrorCase{"HttpBothSwitches", "HTTP:\n  enabled: true\n  active: true\n",
                  "Config error at HTTP: use only one of 'enabled' or 'active'"},
        ErrorCase{"ClusterWithoutRedis", "Cluster:\n  channel: x\n",
                  "Config error at Cluster: missing required key 'redis'"},
        ErrorCase{"ClusterUnknownKey", "Cluster:\n  redis: a:1\n  host: b\n",
                  "Config error at Cluster: unknown key 'host'"},
        ErrorCase{"ClusterRedisWithoutPort", "Cluster:\n  redis: localhost\n",
                  "Config error at Cluster.redis: expected host:port"},
        ErrorCase{"ClusterRedisPortWord", "Cluster:\n  redis: localhost:six\n",
                  "Config error at Cluster.redis: expected host:port"},
        ErrorCase{"ClusterRedisPortZero", "Cluster:\n  redis: localhost:0\n",
                  "Config error at Cluster.redis: number out of range"},
        ErrorCase{"ClusterRedisPortTooLarge", "Cluster:\n  redis: localhost:65536\n",
                  "Config error at Cluster.redis: number out of range"},
        ErrorCase{"UnknownGameServerChoice", "GameServerChoice: fastest\n",
                  "Config error at GameServerChoice: Unknown choice: fastest (random or "
                  "least_loaded)"},
        ErrorCase{"RemoteAndSubprocess",
                  kGameServer + "      remote: true\n      subprocess: true\n"
                                "      external_address: a:1\n",
                  "Config error at Servers.GameServer[0]: use only one of 'remote' or "
                  "'subprocess'"},
        ErrorCase{"RemoteWithoutAddress", kGameServer + "      remote: true\n",
                  "Config error at Servers.GameServer[0]: a remote server needs an "
                  "'external_address'"}),
    tarko::test::CaseName());

// A number field without a usable number is refused instead of taking an
// arbitrary value.
INSTANTIATE_TEST_SUITE_P(
    NumberFields, ConfigReadError,
    testing::Values(
        ErrorCase{"EmptyValue", "MaxGamePeers:\n",
                  "Config error at MaxGamePeers: expected a number"},
        ErrorCase{"NoneValue", "MaxGamePeers: |\n",
                  "Config error at MaxGamePeers: expected a number"},
        ErrorCase{"Word", "TickTimeBudget: fast\n",
                  "Config error at TickTimeBudget: expected a number"},
        ErrorCase{"SignOnly", "CCU: +\n", "Config error at CCU: expected a number"},
        ErrorCase{"BlankAfterSign", "CCU: + 1\n", "Config error at CCU: expected a number"},
        ErrorCase{"AboveInt32", "CCU: 2147483648\n", "Config error at CCU: number out of range"},
        ErrorCase{"BelowInt32", "MaxConnections: -2147483649\n",
                  "Config error at MaxConnections: number out of range"},
        ErrorCase{"ManyDigits", "MaxConnections: 99999999999999999999999999\n",
                  "Config error at MaxConnections: number out of range"},
        ErrorCase{"PortAbove16Bits", "Servers:\n  GameServer:\n    - port: 65536\n",
                  "Config error at Servers.GameServer[0].port: number out of range"},
        ErrorCase{"NegativePort", "Servers:\n  GameServer:\n    - port: -1\n",
                  "Config error at Servers.GameServer[0].port: number out of range"},
        ErrorCase{"EmptyPort", "Servers:\n  GameServer:\n    - port:\n",
                  "Config error at Servers.GameServer[0].port: expected a number"},
        ErrorCase{"MapPort", "Servers:\n  GameServer:\n    - port:\n        a: 1\n",
                  "Config error at Servers.GameServer[0].port: expected a number"},
        ErrorCase{"StunPortWord",
                  kGameServer + "      stun_server:\n        host: a\n        port: default\n",
                  "Config error at Servers.GameServer[0].stun_server.port: expected a number"},
        ErrorCase{"HttpPortAbove16Bits", "HTTP:\n  port: 70000\n",
                  "Config error at HTTP.port: number out of range"},
        ErrorCase{"SendQueueBelowALargeMessage", "Limits:\n  send_queue_bytes: 65536\n",
                  "Config error at Limits.send_queue_bytes: must be 0 (no limit) or at least "
                  "1048576"},
        ErrorCase{"NegativeSendQueue", "Limits:\n  send_queue_bytes: -1\n",
                  "Config error at Limits.send_queue_bytes: must be 0 (no limit) or at least "
                  "1048576"},
        ErrorCase{"NoHalfOpenAtAll", "Limits:\n  half_open_per_port: 0\n",
                  "Config error at Limits.half_open_per_port: must be from 1 to 65534"},
        ErrorCase{"MoreHalfOpenThanIds", "Limits:\n  half_open_per_port: 65535\n",
                  "Config error at Limits.half_open_per_port: must be from 1 to 65534"},
        ErrorCase{"NegativeHalfOpenPerAddress", "Limits:\n  half_open_per_address: -5\n",
                  "Config error at Limits.half_open_per_address: must be 0 (no limit) or more"},
        ErrorCase{"NoKeyExchangeBurst", "Limits:\n  key_exchange_burst_per_address: 0\n",
                  "Config error at Limits.key_exchange_burst_per_address: must be 1 or more"},
        ErrorCase{"UnknownLimit", "Limits:\n  connections_per_address: 5\n",
                  "Config error at Limits: unknown key 'connections_per_address'"}),
    tarko::test::CaseName());

// Collects what is logged on the "ConfigParser" logger while it lives.
class ConfigParserLog {
public:
    // The sink writes straight into `lines_`, so text() shows each message logged so far.
    ConfigParserLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(lines_)) {
        // Level and message only, without time or logger name, so that a test can compare the
        // complete text.
        sink_->set_pattern("%l %v");
        // The logger is shared by name, which is how messages from the parser reach this sink.
        // Create the object before the call whose output is wanted.
        logger_->sinks().push_back(sink_);
    }
    // The logger lives on and would otherwise keep a sink that writes into a destroyed stream.
    // pop_back removes whichever sink is last, so objects of this class must end in the reverse
    // order of their creation, and nothing else may add a sink to this logger in between.
    ~ConfigParserLog() { logger_->sinks().pop_back(); }
    std::string text() const { return lines_.str(); }

private:
    // Has to be declared before `sink_`, which keeps a reference to it: members are built in this
    // order and destroyed in reverse.
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> logger_ = server::named_logger("ConfigParser");
    std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
};

TEST(ConfigRead, OldKeysWarnAndGoOn) {
    ConfigParserLog log;
    auto config = parse_configuration(
        "External:\n  ip: 1.2.3.4\nServers:\n  GameServer:\n    - port: 1\n"
        "  MasterServer:\n    - port: 2\n    - port: 3\n      address: a:3\n");
    // Neither old key stops the reading; all three servers arrive.
    EXPECT_EQ(config.servers.size(), 3u);
    // The External warning comes first, as that block sorts before Servers. The second warning
    // names MasterServer[1], the second master server, because only that one uses the old key.
    EXPECT_EQ(log.text(),
              "warning The 'External' configuration block is deprecated and will be ignored. "
              "Please migrate to using 'proxies' within the 'Servers' block.\n"
              "warning The 'address' key at Servers.MasterServer[1] is deprecated. Please "
              "migrate to using 'external_address'.\n");
}

TEST(ConfigRead, UnopenableFiles) {
    // Two ways to fail: a file in a directory that does not exist, and a path that is itself a
    // directory. Both must give the same message.
    for (const std::string& path :
         {testing::TempDir() + "/tarko-no-such-dir/config.yml", std::string(TARKO_SOURCE_DIR)}) {
        try {
            read_configuration(path);
            // Unlike FAIL, this does not leave the test, so the second path is still tried.
            ADD_FAILURE() << "no error for " << path;
        } catch (const ConfigError& error) {
            EXPECT_EQ(error.what(), "Failed to open config file: " + path);
        }
    }
}

// The configuration that ships (installed, and copied to the project root's
// config.yml, which users edit and the tests therefore never read).
TEST(ConfigRead, ShippedConfigFile) {
    ServerManagerConfig expected;
    expected.regions = {"eu", "us"};
    ServerConfig game = server_of(ServerType::GameServer, 5056);
    game.external_address = "127.0.0.1:5056";
    ServerConfig master = server_of(ServerType::MasterServer, 5055);
    master.external_address = "127.0.0.1:5055";
    ServerConfig name = server_of(ServerType::NameServer, 5058);
    name.external_address = "127.0.0.1:5058";
    expected.servers = {game, master, name};
    expected.http = HttpServerConfig{false, "127.0.0.1", 5088, {}};
    EXPECT_EQ(read_configuration(TARKO_SOURCE_DIR "/dist/config.yml"), expected);
}

}  // namespace
