// Taking over the configuration and setting up the configured ports: what is
// served, what is logged, and which failures leave the rest running.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "config/regions.hpp"
#include "manager_harness.hpp"
#include "runtime/server_manager.hpp"

namespace server::testing {
namespace {

// The log capture is a member so that it is already listening when make() runs, since the manager
// writes its setup lines during construction. The manager keeps a pointer to the clock, so it must
// not outlive the fixture; the tests hold it in a local variable.
struct SetupTest : ::testing::Test {
    ManualLoopClock clock;
    LogCapture log;

    // The second option, the client handler factory, is left empty because no client connects in
    // these tests. The manager returned has already tried to bind its ports.
    std::unique_ptr<ServerManager> make(ServerManagerConfig config) {
        return std::make_unique<ServerManager>(std::move(config), ServerManagerOptions{&clock, {}});
    }
};

TEST_F(SetupTest, PortThatCannotBeBoundDoesNotStopTheOthers) {
    UdpPortHolder taken;
    const auto master_port = free_udp_port();
    const auto name_port = free_udp_port();
    auto manager = make(quiet_config({server_config(ServerType::GameServer, taken.port()),
                                      server_config(ServerType::MasterServer, master_port),
                                      server_config(ServerType::NameServer, name_port)}));

    EXPECT_TRUE(log.contains(spdlog::level::err,
                             fmt::format("Failed to bind GameServer to port {}!", taken.port())));
    for (const auto& [type, port] :
         {std::pair{"GameServer", taken.port()}, std::pair{"MasterServer", master_port},
          std::pair{"NameServer", name_port}}) {
        EXPECT_TRUE(
            log.contains(spdlog::level::info, fmt::format("Setting up {} on port {}", type, port)));
        EXPECT_TRUE(
            log.contains(spdlog::level::info, fmt::format("Starting {} on port {}", type, port)));
    }
    EXPECT_TRUE(log.contains(
        spdlog::level::info,
        fmt::format("Listening on UDP ports: {} (MasterServer), {} (NameServer); failed to bind: "
                    "{} (GameServer)",
                    master_port, name_port, taken.port())));

    std::vector<std::uint16_t> expected{master_port, name_port};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(manager->listening_ports(), expected);
    ASSERT_NE(manager->transport_server(taken.port()), nullptr) << "kept, unbound";
    EXPECT_LT(manager->transport_server(taken.port())->socket_fd(), 0);
}

TEST_F(SetupTest, NothingBoundSaysSo) {
    UdpPortHolder taken;
    auto manager = make(quiet_config({server_config(ServerType::GameServer, taken.port())}));
    EXPECT_TRUE(log.contains(
        spdlog::level::info,
        fmt::format("Listening on no UDP port; failed to bind: {} (GameServer)", taken.port())));
    EXPECT_TRUE(manager->tick()) << "the loop runs on; other work may still arrive";
}

TEST_F(SetupTest, TransportSettingsOfEveryServer) {
    // The manual clock starts at one hour, so the time base has to be 3600000 + 4321 = 3604321 ms.
    // Reading any other clock during setup would give a different number.
    clock.advance(std::chrono::milliseconds(4321));
    const auto port = free_udp_port();
    auto manager = make(quiet_config({server_config(ServerType::GameServer, port)}));
    auto* transport = manager->transport_server(port);
    ASSERT_NE(transport, nullptr);
    // The values are written out instead of compared with a default-built configuration, so that a
    // changed transport default shows up here.
    const auto& s = transport->config();
    EXPECT_EQ(s.mtu, 1200);
    EXPECT_EQ(s.channel_count, 2);
    EXPECT_EQ(s.use_crc, 0);
    EXPECT_EQ(s.time_base, clock.steady_ms());
    EXPECT_EQ(s.ping_interval, 1000u);
    EXPECT_EQ(s.disconnect_timeout, 5000u);
    EXPECT_EQ(s.max_send_attempts, 7);
    EXPECT_EQ(s.backoff_after, 0);
    EXPECT_EQ(s.unreliable_backlog_limit, 0);
    EXPECT_EQ(s.size_limit, 512000u);
    EXPECT_EQ(s.command_rate_limit, 1500u);
    EXPECT_EQ(s.deliveries_per_service, 16);
}

// Each round has its own port and manager, and the manager is gone before the next round binds.
TEST_F(SetupTest, BindsDualStackOrIpv4AsConfigured) {
    for (const bool ipv6 : {true, false}) {
        const auto port = free_udp_port();
        auto config = quiet_config({server_config(ServerType::NameServer, port)});
        config.enable_ipv6 = ipv6;
        auto manager = make(std::move(config));
        auto* transport = manager->transport_server(port);
        ASSERT_NE(transport, nullptr);
        ASSERT_NE(transport->socket(), nullptr);
        EXPECT_EQ(transport->socket()->is_ipv6(), ipv6);
    }
}

// A second bind to the same port would fail and log a line starting with "Failed", so the zero
// count shows that the second entry reused the first one's transport.
TEST_F(SetupTest, PortListedTwiceSharesOneTransportServer) {
    const auto port = free_udp_port();
    auto manager = make(quiet_config({server_config(ServerType::GameServer, port),
                                      server_config(ServerType::MasterServer, port)}));
    EXPECT_EQ(manager->listening_ports(), std::vector<std::uint16_t>{port});
    EXPECT_EQ(log.count_starting_with("Failed"), 0);
}

TEST_F(SetupTest, SubprocessServerIsLeftToAChild) {
    // Without a way to start processes (as in a child) the server is not
    // started at all, and certainly not bound here.
    const auto port = free_udp_port();
    auto config = server_config(ServerType::GameServer, port);
    config.subprocess = true;
    // This is the other way to leave a server out: it is marked as served elsewhere, and its port
    // must be missing from the listening ports too.
    auto elsewhere = server_config(ServerType::MasterServer, free_udp_port());
    elsewhere.served_elsewhere = true;
    auto manager = make(quiet_config({config, elsewhere}));

    EXPECT_TRUE(
        log.contains(spdlog::level::info,
                     fmt::format("Setting up GameServer on port {} as a subprocess", port)));
    // The missing start function is logged and not thrown, so construction goes on to the
    // remaining servers.
    EXPECT_TRUE(log.contains(
        spdlog::level::err,
        fmt::format(
            "handle_start_subprocess is not configured! Cannot start subprocess for port {}",
            port)));
    EXPECT_TRUE(manager->listening_ports().empty())
        << "neither the child's server nor the one served elsewhere is set up";
}

TEST_F(SetupTest, StunHostThatDoesNotResolveLeavesTheServerRunning) {
    const auto port = free_udp_port();
    auto config = server_config(ServerType::GameServer, port);
    // Spaces cannot occur in a host name, so the lookup fails whatever names the network knows.
    // The failure costs only the NAT punch; the game port stays bound.
    config.stun_host = "not a host name";
    auto manager = make(quiet_config({config}));

    EXPECT_TRUE(
        log.contains(spdlog::level::err,
                     fmt::format("[STUN:{}] Failed to start NAT punch via STUN server", port)));
    EXPECT_EQ(manager->listening_ports(), std::vector<std::uint16_t>{port});
}

TEST_F(SetupTest, StunRequestThenKeepaliveEvery17500Ms) {
    UdpPortHolder stun;  // plays the STUN server; it never answers
    const auto port = free_udp_port();
    auto config = server_config(ServerType::GameServer, port);
    config.stun_host = "127.0.0.1";
    config.stun_port = stun.port();
    clock.wait_step = std::chrono::milliseconds(0);
    auto manager = make(quiet_config({config}));

    EXPECT_TRUE(
        log.contains(spdlog::level::info,
                     fmt::format("[STUN:{}] Starting NAT punch via STUN server: 127.0.0.1:{}", port,
                                 stun.port())));
    EXPECT_EQ(stun.receive_sizes(), (std::vector<std::size_t>{20, 1}))
        << "Binding request, then the first keep-alive at once";

    clock.advance(std::chrono::milliseconds(17500));
    manager->tick();
    EXPECT_TRUE(stun.receive_sizes().empty()) << "not before 17500 ms have fully passed";
    clock.advance(std::chrono::milliseconds(1));
    manager->tick();
    EXPECT_EQ(stun.receive_sizes(), (std::vector<std::size_t>{20, 1}))
        << "the unanswered request goes again with the keep-alive";
    clock.advance(std::chrono::milliseconds(17500));
    manager->tick();
    EXPECT_TRUE(stun.receive_sizes().empty());
    clock.advance(std::chrono::milliseconds(1));
    manager->tick();
    EXPECT_EQ(stun.receive_sizes(), (std::vector<std::size_t>{20, 1})) << "and again";
}

// One row of the table below: `change` edits a quiet configuration before the manager is built,
// and `check` looks at what the manager made of it.
struct TakeOverCase {
    const char* name;
    std::function<void(ServerManagerConfig&)> change;
    std::function<void(const ServerManager&)> check;
};

// GoogleTest finds this by argument lookup. Without it a failing row would be printed as the raw
// bytes of its function objects.
void PrintTo(const TakeOverCase& c, std::ostream* os) {
    *os << c.name;
}

// Only the parameter interface is added, because TestWithParam would bring in a second
// ::testing::Test base beside the one from SetupTest.
class TakeOverTest : public SetupTest, public ::testing::WithParamInterface<TakeOverCase> {};

TEST_P(TakeOverTest, ConfigurationValues) {
    auto config = quiet_config();
    GetParam().change(config);
    auto manager = make(std::move(config));
    GetParam().check(*manager);
    EXPECT_TRUE(log.contains(spdlog::level::info, "Config looks alright, setting up accordingly"));
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores. A peer limit of 300 is not cut down to 254 but turned into 0, which means no
// limit, and a time budget of 0 becomes the largest 32-bit value.
INSTANTIATE_TEST_SUITE_P(
    Rules, TakeOverTest,
    ::testing::Values(
        TakeOverCase{"default_regions", [](auto&) {},
                     [](const auto& m) { EXPECT_EQ(m.regions(), default_regions()); }},
        TakeOverCase{"friendly_region_names",
                     [](auto& c) {
                         c.regions = {"europe", "us", "south-korea"};
                     },
                     [](const auto& m) {
                         // Long names are replaced by their short codes, a code already short
                         // passes through, and the order of the list is kept.
                         EXPECT_EQ(m.regions(), (std::vector<std::string>{"eu", "us", "kr"}));
                     }},
        TakeOverCase{"max_game_peers_254_stays", [](auto& c) { c.max_game_peers = 254; },
                     [](const auto& m) { EXPECT_EQ(m.max_game_peers(), 254); }},
        TakeOverCase{"max_game_peers_300_is_no_limit", [](auto& c) { c.max_game_peers = 300; },
                     [](const auto& m) { EXPECT_EQ(m.max_game_peers(), 0); }},
        TakeOverCase{"max_game_peers_negative_is_no_limit", [](auto& c) { c.max_game_peers = -1; },
                     [](const auto& m) { EXPECT_EQ(m.max_game_peers(), 0); }},
        TakeOverCase{"budget_zero_is_no_budget", [](auto& c) { c.tick_time_budget = 0; },
                     [](const auto& m) { EXPECT_EQ(m.tick_time_budget(), 0xFFFFFFFFu); }},
        TakeOverCase{"budget_kept", [](auto& c) { c.tick_time_budget = 1500; },
                     [](const auto& m) { EXPECT_EQ(m.tick_time_budget(), 1500u); }},
        TakeOverCase{"limits_and_http",
                     [](auto& c) {
                         c.max_connections = 77;
                         c.enable_ipv6 = false;
                         c.http = HttpServerConfig{false, "127.0.0.1", 8080, {}};
                     },
                     [](const auto& m) {
                         EXPECT_EQ(m.max_connections(), 77);
                         EXPECT_FALSE(m.enable_ipv6());
                         // The optional must be known to hold a value before the next line reads
                         // through it. A failure here returns from this lambda only.
                         ASSERT_TRUE(m.http_config().has_value());
                         EXPECT_EQ(m.http_config()->port, 8080);
                     }}),
    [](const auto& param_info) { return param_info.param.name; });

TEST_F(SetupTest, SettingsDatabasePathIsKept) {
    auto config = quiet_config();
    config.settings_database = "settings.db";
    auto manager = make(std::move(config));
    EXPECT_TRUE(log.contains(spdlog::level::info, "Using settings database!"));
    // The path is kept as written, without being made absolute.
    EXPECT_EQ(manager->settings_database_path(), "settings.db");
}

// A bad region is fatal, unlike a port that cannot be bound: one unknown name beside a valid one
// is enough to refuse the whole configuration.
TEST_F(SetupTest, UnknownRegionEndsConstruction) {
    auto config = quiet_config();
    config.regions = {"eu", "mars"};
    // The text comes from the function in the regions code, so this test ties the exception and
    // the log line to it without fixing the wording.
    const auto expected = unknown_region_message("mars");
    try {
        make(std::move(config));
        FAIL() << "expected an exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), expected);
    }
    EXPECT_TRUE(log.contains(spdlog::level::critical, expected));
    // Regions are therefore checked before the configuration is declared good.
    EXPECT_EQ(log.count("Config looks alright, setting up accordingly"), 0);
}

// The banner is shown once per process, so the result depends on what ran before. When this test
// is repeated in one process, neither manager prints it and the test skips itself.
TEST_F(SetupTest, BannerIsFramedAndPrintedOncePerProcess) {
    auto config = quiet_config();
    config.no_banner = false;
    // The configuration is copied here, not moved, because the second manager needs it too.
    auto first = make(config);
    auto second = make(config);

    const std::string hint = "NoBanner: true";
    int hints = 0;
    std::size_t hint_line = 0;
    // The log holds the lines of both managers, so a banner printed by each would count as two.
    for (std::size_t i = 0; i < log.lines().size(); ++i) {
        if (log.lines()[i].text.find(hint) != std::string::npos) {
            ++hints;
            hint_line = i;
        }
    }
    ASSERT_LE(hints, 1);
    if (hints == 0)
        GTEST_SKIP() << "banner printed earlier in this process";
    const auto& lines = log.lines();
    // These two bounds keep the reads below inside the log: the frame's closing line and a spacer
    // follow the hint, and at least two lines come before it.
    ASSERT_GE(hint_line, 2u);
    ASSERT_LT(hint_line + 2, lines.size());
    EXPECT_EQ(lines[hint_line].text.front(), '|') << "last line inside the box";
    EXPECT_EQ(lines[hint_line + 1].text.front(), '+');
    EXPECT_EQ(lines[hint_line + 2].text, " ");
    // Equal length means that the hint was padded to the width of the frame, so the right edge
    // lines up.
    EXPECT_EQ(lines[hint_line + 1].text.size(), lines[hint_line].text.size());
}

}  // namespace
}  // namespace server::testing
