// The manager's loop driven by a hand-moved clock: timers, the service phase
// under the tick time budget, slow updates and the busy/idle series.

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "enet/client.hpp"
#include "manager_harness.hpp"
#include "runtime/server_manager.hpp"
#include "server/world/app.hpp"
#include "server/world/persistent_store.hpp"

namespace server::testing {
namespace {

// The manager keeps a raw pointer to the fixture's clock, so each manager must be gone before the
// fixture is. The tests hold theirs in a local of the test body, which is destroyed first.
struct TickTest : ::testing::Test {
    ManualLoopClock clock;
    LogCapture log;

    std::unique_ptr<ServerManager> make(ServerManagerConfig config) {
        return std::make_unique<ServerManager>(std::move(config), ServerManagerOptions{&clock, {}});
    }
};

TEST_F(TickTest, TimersRunInLaterTicksOneAtATime) {
    auto manager = make(quiet_config());
    clock.wait_step = 0ms;  // no time passes unless the test moves it
    std::vector<int> ran;

    // Due at 0 ms with the clock at 0 ms. A task runs when its due time is strictly before now, so
    // the first tick leaves it alone.
    manager->schedule(0, [&] { ran.push_back(1); });
    manager->tick();
    EXPECT_TRUE(ran.empty()) << "due now is not yet before now";

    clock.advance(1ms);
    // Tasks 2 and 3 are due at 1 ms, which is also the current time, so the next tick can pick
    // only task 1, due at 0 ms.
    manager->schedule(0, [&] { ran.push_back(2); });
    manager->schedule(0, [&] { ran.push_back(3); });
    manager->tick();
    EXPECT_EQ(ran, (std::vector<int>{1}));

    // At 2 ms both remaining tasks are overdue. Two ticks are needed because a tick runs at most
    // one timer task.
    clock.advance(1ms);
    manager->tick();
    manager->tick();
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3})) << "two due timers take two ticks, in order";

    // Scheduled at 2 ms, so due at 7 ms. Advancing by 5 reaches exactly 7 and the task still
    // waits; the further millisecond makes it 8 and the task runs.
    manager->schedule(5, [&] { ran.push_back(4); });
    clock.advance(5ms);
    manager->tick();
    EXPECT_EQ(ran.size(), 3u) << "due exactly now waits";
    clock.advance(1ms);
    manager->tick();
    EXPECT_EQ(ran.back(), 4);
}

// Clients leave faster than an idle loop ticks: while tasks are due the loop
// does not wait, so the records they leave behind all go within as many
// ticks as there are tasks, and the queue does not fall behind.
TEST_F(TickTest, ExpiredRecordsOfManyClientsGoWithoutTheLoopWaiting) {
    auto manager = make(quiet_config());
    clock.wait_step = 0ms;
    const auto app = App::get(*manager, "soak", "1.0");
    ASSERT_TRUE(app);
    constexpr int kClients = 2000;
    for (int i = 0; i < kClients; ++i) {
        auto record = std::make_unique<PeerPersistent>();
        record->token = make_token();
        record->app = app;
        store_persistent_peer(*manager, std::move(record));
        // Each disconnect also schedules its handler's removal.
        manager->schedule(0, [] {});
    }
    ASSERT_EQ(manager->world().stored_peers.size(), std::size_t{kClients});

    // The extra millisecond puts the expiry time of each record strictly in the past, as the timer
    // comparison requires.
    clock.advance(std::chrono::milliseconds(kPersistentPeerLifetimeMs + 1));
    int ticks = 0;
    // 2000 records and 2000 empty tasks make 4000 timer tasks, and at one task a tick the last
    // record may need tick 4000. The bound also ends the loop if records stop expiring.
    while (!manager->world().stored_peers.empty() && ticks < 2 * kClients) {
        manager->tick();
        ++ticks;
        // Checked on each tick, because one wait in the middle would let the queue fall behind
        // even if all records went in the end.
        ASSERT_EQ(clock.last_timeout_ms, 0U) << "waited with tasks due, tick " << ticks;
    }
    EXPECT_TRUE(manager->world().stored_peers.empty());
}

TEST_F(TickTest, TaskScheduledInsideATickRunsInALaterTick) {
    auto manager = make(quiet_config());
    clock.wait_step = 0ms;
    auto handler = std::make_unique<FakeHandler>();
    int ran = 0;
    // The hook runs in the slow update phase of a tick and schedules with delay 0, so the new task
    // is due at the very time that tick sees as now.
    handler->on_slow_update = [&] { manager->schedule(0, [&] { ++ran; }); };
    auto* raw = handler.get();
    manager->add_handler(std::move(handler));

    // 300 ms is past the 251 ms a slow update needs, so the first tick calls the hook. The clock
    // stands still during the tick, so the new task cannot run before it is moved again.
    clock.advance(300ms);
    manager->tick();
    ASSERT_EQ(raw->slow_updates, 1);
    EXPECT_EQ(ran, 0);
    clock.advance(1ms);
    manager->tick();
    EXPECT_EQ(ran, 1);
}

TEST_F(TickTest, TimersKeepTheirOrderAfterWeeksOfUptime) {
    auto manager = make(quiet_config());
    clock.wait_step = 0ms;
    // 30 days are 2,592,000,000 ms, above the signed 32-bit maximum of 2,147,483,647 but below
    // 2^32. Due times compared as signed 32-bit numbers would put the new task in the wrong order
    // here.
    clock.advance(std::chrono::days(30));  // beyond 2^31 milliseconds
    int ran = 0;
    manager->schedule(17500, [&] { ++ran; });

    manager->tick();
    // Stops 1 ms short of the due time. The 2 ms step after it lands 1 ms past it, which is the
    // first moment the strict comparison accepts.
    clock.advance(17499ms);
    manager->tick();
    EXPECT_EQ(ran, 0);
    clock.advance(2ms);
    manager->tick();
    EXPECT_EQ(ran, 1);
}

TEST_F(TickTest, ThrowingTimerTaskIsLoggedAndTheLoopGoesOn) {
    auto manager = make(quiet_config());
    // wait_step keeps its default here, so the clock moves while the loop waits and tasks with
    // delay 0 come due without an advance. The first tick runs the throwing task, the second the
    // counting one.
    int ran = 0;
    manager->schedule(0, [] { throw std::runtime_error("boom"); });
    manager->schedule(0, [&] { ++ran; });

    EXPECT_TRUE(manager->tick());
    EXPECT_TRUE(log.contains(spdlog::level::err, "Uncaught exception in timer task: boom"));
    manager->tick();
    EXPECT_EQ(ran, 1);
}

struct BudgetTest : TickTest {
    std::vector<std::uint16_t> ports;
    std::vector<std::unique_ptr<UdpPortHolder>> holders;

    ServerManagerConfig three_servers(std::int32_t budget) {
        // Held ports: the servers stay unbound, which the service phase
        // treats like any other server.
        for (int i = 0; i < 3; ++i) {
            holders.push_back(std::make_unique<UdpPortHolder>());
            ports.push_back(holders.back()->port());
        }
        std::sort(ports.begin(), ports.end());
        auto config = quiet_config({server_config(ServerType::GameServer, ports[0]),
                                    server_config(ServerType::MasterServer, ports[1]),
                                    server_config(ServerType::NameServer, ports[2])});
        config.tick_time_budget = budget;
        return config;
    }
};

TEST_F(BudgetTest, DeferredServersAreCountedAndServicedFirstNextTick) {
    auto manager = make(three_servers(2000));
    ASSERT_EQ(manager->next_service_port(), ports[0]);
    clock.us_per_transport_read = 2000;  // one server uses up the whole budget
    const std::string warning = "Tick time budget exhausted! 2 servers deferred to next tick.";

    // Each tick services one server and defers two, so the starting point moves on by one and
    // wraps round: 0, then 1, 2, 0, 1.
    const std::uint16_t expected_next[] = {ports[1], ports[2], ports[0], ports[1]};
    for (int tick = 0; tick < 4; ++tick) {
        manager->tick();
        // The log is not cleared between ticks, so the count grows by one with each tick.
        EXPECT_EQ(log.count(warning), tick + 1);
        EXPECT_EQ(manager->next_service_port(), expected_next[tick]) << "tick " << tick;
    }
}

TEST_F(BudgetTest, PartlyUsedBudgetDefersTheRest) {
    auto manager = make(three_servers(2000));
    // Two servers use 1000 + 1000 = 2000 microseconds, the whole budget. The third is deferred and
    // becomes the start of the next tick.
    clock.us_per_transport_read = 1000;  // each server uses half the budget

    manager->tick();
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Tick time budget exhausted! 1 servers deferred to next tick."));
    EXPECT_EQ(manager->next_service_port(), ports[2]);
}

TEST_F(BudgetTest, ZeroBudgetMeansNoBudget) {
    auto manager = make(three_servers(0));
    // Zero is stored as the largest 32-bit number, about 71 minutes in microseconds. The three
    // seconds a tick takes here cannot reach it.
    EXPECT_EQ(manager->tick_time_budget(), 0xFFFFFFFFu);
    clock.us_per_transport_read = 1'000'000;  // a whole second per server

    for (int tick = 0; tick < 5; ++tick)
        manager->tick();
    EXPECT_EQ(log.count_starting_with("Tick time budget exhausted!"), 0);
    EXPECT_EQ(manager->next_service_port(), ports[0]) << "every tick went round once";
}

TEST_F(TickTest, IdleLoopWaits125MsAndSlowUpdatesEveryThirdTick) {
    auto manager = make(quiet_config());
    auto handler = std::make_unique<FakeHandler>();
    auto* raw = handler.get();
    manager->add_handler(std::move(handler));

    std::vector<int> updates_after_tick;
    // The default wait_step lets each wait move the clock by 125 ms, so tick n ends at n * 125 ms.
    // After the update at 375 ms, the ticks at 500 and 625 ms come too early again.
    for (int tick = 0; tick < 7; ++tick) {
        manager->tick();
        updates_after_tick.push_back(raw->slow_updates);
    }
    EXPECT_EQ(clock.last_timeout_ms, 125u);
    // 125, 250 ms: too early; 375 ms: due (at least 251 ms); then 750 ms.
    EXPECT_EQ(updates_after_tick, (std::vector<int>{0, 0, 1, 1, 1, 2, 2}));
}

// The loop waits 125 ms only when nothing is due sooner: a timer shortens the
// wait to its due time, and work a transport server has not done yet (here
// the datagram that completes a client's handshake, read but not serviced)
// means no wait at all.
TEST_F(TickTest, WaitEndsWhenATimerIsDueAndIsSkippedWhileWorkIsLeft) {
    const auto port = free_udp_port();
    auto manager = make(quiet_config({server_config(ServerType::GameServer, port)}));
    clock.wait_step = 0ms;
    manager->tick();
    EXPECT_EQ(clock.last_timeout_ms, 125u) << "nothing due";

    manager->schedule(40, [] {});
    manager->tick();
    EXPECT_EQ(clock.last_timeout_ms, 41u) << "a task runs once its due time lies in the past";
    clock.advance(41ms);
    manager->tick();
    EXPECT_EQ(clock.last_timeout_ms, 0u) << "the task is due now";
    manager->tick();
    EXPECT_EQ(clock.last_timeout_ms, 125u) << "it ran";

    tarko::enet::EnetClient client{tarko::enet::EnetPeerConfig{}};
    ASSERT_TRUE(client.connect(*tarko::enet::EnetEndpoint::from_ip("127.0.0.1", port)));
    auto* transport = manager->transport_server(port);
    ASSERT_NE(transport, nullptr);
    pollfd readable{transport->socket_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 2000), 1);
    transport->service_self();
    ASSERT_EQ(transport->half_open_count(), 1u) << "answered at once, nothing left to do";
    pollfd answered{client.socket().fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&answered, 1, 2000), 1);
    client.receive();
    client.service();
    ASSERT_EQ(::poll(&readable, 1, 2000), 1);
    transport->service_self();
    ASSERT_EQ(transport->peer_count(), 1u);
    manager->tick();
    EXPECT_EQ(clock.last_timeout_ms, 0u) << "the new peer waits for its service";
    manager->tick();
    EXPECT_EQ(clock.last_timeout_ms, 125u) << "serviced, it waits for its keep-alive";
}

TEST_F(TickTest, FailingSlowUpdateDisconnectsThatClientOnly) {
    auto manager = make(quiet_config());
    auto broken = std::make_unique<FakeHandler>();
    broken->throw_in_slow_update = true;
    auto healthy = std::make_unique<FakeHandler>();
    auto* broken_raw = broken.get();
    auto* healthy_raw = healthy.get();
    manager->add_handler(std::move(broken));
    manager->add_handler(std::move(healthy));

    // 251 ms is the shortest time after which a slow update is due. The throwing handler was added
    // first, so the healthy one is updated only if the loop goes on after the exception.
    clock.advance(251ms);
    manager->tick();
    EXPECT_EQ(broken_raw->disconnects, 1);
    EXPECT_EQ(healthy_raw->disconnects, 0);
    EXPECT_EQ(healthy_raw->slow_updates, 1);
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "Disconnecting due to uncaught exception in slow update: handler "
                             "state broken"));

    manager->remove_handler(broken_raw);
    manager->remove_handler(broken_raw);  // a second removal finds nothing
    ASSERT_EQ(manager->handlers().size(), 1u);
    EXPECT_EQ(manager->handlers()[0].get(), healthy_raw);
}

TEST_F(TickTest, TicksRecordIdleAndBusyTime) {
    auto manager = make(quiet_config());
    for (int tick = 0; tick < 3; ++tick)
        manager->tick();

    ASSERT_EQ(manager->idle_time().samples().size(), 3u);
    ASSERT_EQ(manager->busy_time().samples().size(), 3u);
    // The clock moves during the wait alone, so each tick counts 125 ms, or 125000 microseconds,
    // as idle and nothing as busy.
    for (const auto& sample : manager->idle_time().samples())
        EXPECT_EQ(sample.duration_us, 125000);
    for (const auto& sample : manager->busy_time().samples())
        EXPECT_EQ(sample.duration_us, 0);

    // One-second steps spread 70 more samples over 70 seconds, enough to push out the first three.
    // A 60-second window that keeps both ends holds 61 samples.
    clock.wait_step = 1s;
    for (int tick = 0; tick < 70; ++tick)
        manager->tick();
    EXPECT_EQ(manager->idle_time().samples().size(), 61u) << "one minute of samples is kept";
}

}  // namespace
}  // namespace server::testing
