// The real server against an outsider on the internet, over loopback:
// datagrams with forged source addresses (a raw socket, never reading a
// reply), floods of half-open connections, joiners that never acknowledge,
// slow clients on the admin port and floods of key exchanges. An honest
// player in a room pings beside every attack.
//
// Forging needs root or CAP_NET_RAW; without it those cases are skipped with
// the reason. The flood's random sources come from a printed seed that
// TARKO_TEST_SEED replays.

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "attack_scenarios.hpp"
#include "game_room.hpp"
#include "http_client.hpp"
#include "tests/test_seed.hpp"

namespace tarko::e2e {
namespace {

using std::chrono::milliseconds;

// The figures the server is held to in the release build; under the
// sanitizers, on a loaded two-core machine, only that it still serves.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr milliseconds kPingBound{kSanitized ? 10000 : 50};
constexpr milliseconds kConnectBound{kSanitized ? 5000 : 1000};
// Honest connection attempts made during the half-open flood.
constexpr std::size_t kHonestAttempts = kSanitized ? 2 : 10;

class AttackTest : public ::testing::Test {
protected:
    AttackTest() : http_port(free_tcp_port()), server(true, admin_http_config(http_port)) {}

    void SetUp() override {
        ASSERT_TRUE(server.started());
        bystander = std::make_unique<Bystander>(server.game_port());
        ASSERT_TRUE(bystander->ready());
        bystander->set_pulse([this] { server.process().read_available(); });
    }

    void require_forging() {
        if (!sender.available())
            GTEST_SKIP() << sender.error();
    }

    pid_t pid() { return server.process().pid(); }

    std::uint16_t http_port;
    GameServerUnderTest server;
    ForgedSender sender;
    std::unique_ptr<Bystander> bystander;
};

TEST_F(AttackTest, ForgedSourcesGetAtMostThreeBytesPerByteAndNoConnection) {
    require_forging();
    // A room whose event cache holds 300 KB, for the blind join to ask for.
    auto owner = server.enter("big-room");
    ASSERT_TRUE(owner);
    fill_event_cache(*owner, 1000, 300, bystander.get());
    const std::vector<Reflection> variants = {
        Reflection::ConnectBare, Reflection::ConnectFull,     Reflection::ConnectRepeated,
        Reflection::BlindInit,   Reflection::BlindUnknownOps, Reflection::BlindJoin,
    };
    // Longer than a half-open connection lives: nothing comes later.
    const auto figures = run_reflections(sender, server.game_port(), variants, "big-room",
                                         *bystander, milliseconds(4000));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        SCOPED_TRACE(reflection_name(variants[i]));
        const auto& f = figures[i];
        EXPECT_GT(f.victim_datagrams, 0U) << "the handshake reply still goes out";
        EXPECT_LE(f.victim_bytes, 3 * f.forged_bytes)
            << f.victim_bytes << " bytes for " << f.forged_bytes << " forged";
        EXPECT_FALSE(f.completed) << "a connection completed blind";
    }
    EXPECT_LT(bystander->worst(), kPingBound);
}

TEST_F(AttackTest, AHalfOpenFloodLeavesTheDoorOpenAndTheMemoryBounded) {
    require_forging();
    // Paced as a server under a flood takes them: faster, the kernel drops
    // what the socket buffer does not hold, honest datagrams alike.
    const std::size_t per_second = kSanitized ? 15000 : 50000;
    const auto f = run_half_open_flood(
        sender, server.game_port(), pid(), 100000, per_second, 5000, kConnectBound, *bystander,
        tarko::test::test_seed("half-open flood", std::random_device{}()));
    EXPECT_GT(f.honest_attempts, kHonestAttempts);
    EXPECT_EQ(f.honest_failures, 0U)
        << "an honest client waited more than " << kConnectBound.count() << " ms; the slowest took "
        << f.slowest_honest.count();
    EXPECT_LT(f.lockout - f.flood_time, kConnectBound);
    if (!kSanitized) {
        // About 150 bytes per half-open connection, 32,768 of them at most.
        EXPECT_LT(f.rss_after_kib, f.rss_before_kib + 32 * 1024)
            << f.rss_before_kib << " KiB before, " << f.rss_after_kib << " KiB after";
    }
    EXPECT_LT(bystander->worst(), kPingBound);
}

TEST_F(AttackTest, JoinersThatNeverAcknowledgePinBoundedMemory) {
    auto owner = server.enter("full-room");
    ASSERT_TRUE(owner);
    // Beyond the cache's 2 MiB: it is full.
    fill_event_cache(*owner, 2200, 1000, bystander.get());
    const auto f = run_silent_joiners(server.game_port(), pid(), "full-room", 100,
                                      milliseconds(8000), *bystander, *owner);
    EXPECT_EQ(f.joined, 100U);
    for (const auto& failure : f.failures)
        ADD_FAILURE() << failure;
    if (!kSanitized) {
        // Each holds the flood's quarter MiB queued and what is in flight.
        EXPECT_LT(f.rss_peak_kib, f.rss_before_kib + 128 * 1024)
            << f.rss_before_kib << " KiB before, " << f.rss_peak_kib << " KiB at the peak";
    }
    EXPECT_LT(bystander->worst(), kPingBound);
}

TEST_F(AttackTest, TheAdminPortAnswersWhileSlowClientsHoldIt) {
    // 256 silent and 256 trickling connections from 32 addresses: more than
    // the port holds, from more addresses than one may use alone.
    const auto f =
        run_admin_lockout(http_port, 256, 256, 16, milliseconds(2000), milliseconds(12000),
                          milliseconds(2000), {"/healthz", "/apps"}, *bystander);
    EXPECT_EQ(f.answered, f.asked) << "slowest answer " << f.slowest.count() << " ms";
    EXPECT_GE(f.asked, 11U);
    EXPECT_EQ(f.cut_by_server, f.held) << "none outlived the request deadline";
    EXPECT_LT(bystander->worst(), kPingBound);
}

TEST_F(AttackTest, KeyExchangesBeyondTheLimitAreRefused) {
    const auto f =
        run_key_exchange_flood(server.game_port(), pid(), 2, 1000, milliseconds(3000), *bystander);
    EXPECT_GT(f.requests, 4000U);
    EXPECT_GT(f.refused, f.requests / 2);
    // Two a second per connection, over three seconds (and the second they
    // started in).
    EXPECT_LE(f.answered_ok, 16U);
    if (!kSanitized) {
        EXPECT_LT(f.cpu_share, 0.5) << "of a core";
    }
    // Counted where the operator looks (answers still on their way included).
    const auto metrics = http_get(http_port, "/metrics");
    ASSERT_TRUE(metrics);
    const std::string family = "\ntarko_key_exchanges_refused_total ";
    const auto at = metrics->body.find(family);
    ASSERT_NE(at, std::string::npos) << metrics->body;
    EXPECT_GE(std::stoull(metrics->body.substr(at + family.size())), f.refused);
    EXPECT_LT(bystander->worst(), kPingBound);
}

}  // namespace
}  // namespace tarko::e2e
