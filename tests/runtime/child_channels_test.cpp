// A parent's channels to its children, with the children played by the test:
// each child gets its configuration first; mirror records reach every other
// process but never go back to their sender; a lost child costs its games and
// records and is started again, and a child that keeps dying at start is
// given up. In child mode the manager stops when its parent goes.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "manager_harness.hpp"
#include "runtime/child_configuration.hpp"
#include "runtime/ipc_channel.hpp"
#include "runtime/struct_codec.hpp"
#include "runtime/subprocess.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"
#include "server/world/persistent_store.hpp"

namespace server::testing {
namespace {

using tarko::ser::EventMessage;
using tarko::ser::Hashtable;
using tarko::ser::MessageEnvelope;
using tarko::ser::Value;

// No process of ours: reaping it finds nothing.
constexpr pid_t kFakePid = std::numeric_limits<pid_t>::max() - 1;

// Stands in for starting processes: keeps each child's end of its channel.
struct FakeChildren {
    // Installs a process-wide hook that captures this object, which is why the destructor has to
    // clear it. The hook appends in start order: ends[0] belongs to the first child started, and a
    // restarted child gets a new element at the back instead of its old place.
    FakeChildren() {
        handle_start_subprocess = [this](const std::string& descriptor) -> std::optional<pid_t> {
            // The duplicate gives the test a descriptor of its own, which stays open whatever the
            // caller does with the one it passed in.
            ends.push_back(IpcChannel::wrap(::dup(std::stoi(descriptor))));
            return kFakePid;
        };
    }
    ~FakeChildren() { handle_start_subprocess = nullptr; }

    std::vector<std::unique_ptr<IpcChannel>> ends;
};

EventMessage record(std::uint8_t kind, const std::string& game_id, std::uint16_t port) {
    EventMessage event;
    event.code = kind;
    event.parameters[param::kGameId] = Value(game_id);
    event.parameters[param::kAddress] = Value("127.0.0.1:" + std::to_string(port));
    event.parameters[param::kLobbyName] = Value(std::string());
    event.parameters[param::kLobbyType] = Value(std::uint8_t{0});
    event.parameters[param::kApplicationId] = Value(std::string("demo"));
    event.parameters[param::kAppVersion] = Value(std::string("1.0"));
    return event;
}

EventMessage update(const std::string& game_id, std::uint16_t port, std::uint8_t players) {
    auto event = record(kGameUpdateKind, game_id, port);
    auto table = std::make_shared<Hashtable>();
    (*table)[Value(game_keys::kPlayerCount)] = Value(players);
    (*table)[Value(game_keys::kIsOpen)] = Value(true);
    (*table)[Value(game_keys::kMaxPlayers)] = Value(std::uint8_t{0});
    event.parameters[param::kGameProperties] = Value(tarko::ser::HashtablePtr(table));
    return event;
}

EventMessage transfer(const std::string& token) {
    EventMessage event;
    event.code = kPersistentTransferKind;
    event.parameters[param::kToken] = Value(token);
    event.parameters[param::kUserId] = Value(std::string("user"));
    event.parameters[param::kApplicationId] = Value(std::string("demo"));
    event.parameters[param::kAppVersion] = Value(std::string("1.0"));
    return event;
}

// The events waiting on a child's end.
std::vector<EventMessage> received(IpcChannel& end) {
    std::vector<EventMessage> events;
    for (auto got = end.receive(); !got.empty(); got = end.receive()) {
        if (const auto* event =
                got.message ? std::get_if<EventMessage>(&got.message->message) : nullptr)
            events.push_back(*event);
    }
    return events;
}

// Event codes waiting on a child's end.
std::vector<int> received_codes(IpcChannel& end) {
    std::vector<int> codes;
    for (auto got = end.receive(); !got.empty(); got = end.receive()) {
        if (const auto* event =
                got.message ? std::get_if<EventMessage>(&got.message->message) : nullptr)
            codes.push_back(event->code);
    }
    return codes;
}

class ChildChannelsTest : public ::testing::Test {
protected:
    ChildChannelsTest() : ports{free_udp_port(), free_udp_port()} {
        clock.read_sockets = true;
        // The restart delays run on this clock, so its step decides how many ticks a test needs:
        // eight steps of 125 ms make up the first back-off of 1000 ms.
        clock.wait_step = std::chrono::milliseconds(125);
    }

    // Both servers are marked as subprocesses, so constructing a manager from this starts two
    // children, in the order of ports. Tests that want a single child remove the last entry.
    ServerManagerConfig two_children() const {
        std::vector<ServerConfig> servers;
        for (const auto port : ports) {
            auto config =
                server_config(ServerType::GameServer, port, "127.0.0.1:" + std::to_string(port));
            config.subprocess = true;
            servers.push_back(config);
        }
        return quiet_config(servers);
    }

    void ticks(ServerManager& manager, int n) {
        for (int i = 0; i < n; ++i)
            manager.tick();
    }

    std::uint16_t ports[2];
    ManualLoopClock clock;
    LogCapture log;
    // The hook must be in place before a manager exists, because the constructor already starts
    // the children. Each test's manager is a local variable and is gone before this member clears
    // the hook.
    FakeChildren children;
};

TEST_F(ChildChannelsTest, RecordsReachEveryOtherProcessButNeverGoBack) {
    ServerManager manager(two_children(), {&clock, {}});
    ASSERT_EQ(children.ends.size(), 2U);
    IpcChannel& a = *children.ends[0];
    IpcChannel& b = *children.ends[1];
    for (int i = 0; i < 2; ++i) {
        const auto config = receive_configuration(*children.ends[i]);
        ASSERT_EQ(config.servers.size(), 2U);
        EXPECT_FALSE(config.servers[i].served_elsewhere);
        EXPECT_TRUE(config.servers[1 - i].served_elsewhere);
    }
    EXPECT_TRUE(
        log.contains(spdlog::level::info,
                     fmt::format("Setting up GameServer on port {} as a subprocess", ports[0])));

    // The second hop gets the record as the host sent it, not the parent's
    // view of the game.
    auto sent = update("room", ports[0], 2);
    sent.parameters.find_parameter(param::kGameProperties)
        .get_if<tarko::ser::HashtablePtr>()
        ->get()
        ->emplace(Value(std::string("C0")), Value(std::string("y")));
    a.send(MessageEnvelope{sent});
    a.send(MessageEnvelope{transfer("token-a")});
    ticks(manager, 2);
    const auto& mirrored = manager.world().mirrored_games;
    ASSERT_EQ(mirrored.size(), 1U);
    EXPECT_EQ(mirrored[0].game->remote_player_count, 2);
    EXPECT_TRUE(mirrored[0].game->exists);
    EXPECT_EQ(mirrored[0].game->address, fmt::format("127.0.0.1:{}", ports[0]));
    ASSERT_EQ(manager.world().stored_peers.size(), 1U);
    EXPECT_EQ(manager.world().stored_peers[0].record->token, "token-a");
    const auto forwarded = received(b);
    ASSERT_EQ(forwarded.size(), 2U);
    EXPECT_EQ(forwarded[0], sent);
    EXPECT_EQ(forwarded[1].code, kPersistentTransferKind);
    EXPECT_TRUE(received_codes(a).empty());

    a.send(MessageEnvelope{record(kGameRemovedKind, "room", ports[0])});
    ticks(manager, 2);
    EXPECT_TRUE(manager.world().mirrored_games.empty());
    EXPECT_EQ(received_codes(b), (std::vector<int>{kGameRemovedKind}));
    EXPECT_TRUE(received_codes(a).empty());
}

// A token is good once across the children: the parent decides every
// child's claim, the first wins, and every process hears that it is spent.
TEST_F(ChildChannelsTest, ATokenIsClaimedOnceAcrossTheChildren) {
    ServerManager manager(two_children(), {&clock, {}});
    IpcChannel& a = *children.ends[0];
    IpcChannel& b = *children.ends[1];
    receive_configuration(a);
    receive_configuration(b);
    // The parent holds a copy of the record too; spending drops it.
    a.send(MessageEnvelope{transfer("tok")});
    ticks(manager, 2);
    ASSERT_EQ(manager.world().stored_peers.size(), 1U);
    received(b);

    a.send(MessageEnvelope{token_claim_message("tok", 11)});
    b.send(MessageEnvelope{token_claim_message("tok", 12)});
    ticks(manager, 2);
    const auto to_a = received(a);
    const auto to_b = received(b);
    const auto answer_of = [](const std::vector<EventMessage>& events) -> std::optional<bool> {
        for (const auto& event : events) {
            if (event.code == kTokenClaimAnswerKind)
                return event.parameters.find_parameter(claim_param::kGranted) == Value(true);
        }
        return std::nullopt;
    };
    ASSERT_TRUE(answer_of(to_a) && answer_of(to_b));
    EXPECT_NE(*answer_of(to_a), *answer_of(to_b)) << "exactly one claim wins";
    for (const auto* events : {&to_a, &to_b}) {
        EXPECT_TRUE(std::any_of(events->begin(), events->end(), [](const EventMessage& event) {
            return event.code == kTokenSpentKind &&
                   event.parameters.find_parameter(param::kToken) == Value(std::string("tok"));
        }));
    }
    EXPECT_TRUE(manager.world().stored_peers.empty());

    // Later claims lose too, and the parent's own claim as well.
    a.send(MessageEnvelope{token_claim_message("tok", 13)});
    ticks(manager, 2);
    EXPECT_EQ(answer_of(received(a)), false);
    std::optional<bool> own;
    manager.claim_token("tok", [&](bool granted) { own = granted; });
    EXPECT_EQ(own, false);
}

TEST_F(ChildChannelsTest, LostChildTakesItsGamesAndRecordsAndStartsAgain) {
    ServerManager manager(two_children(), {&clock, {}});
    ASSERT_EQ(children.ends.size(), 2U);
    receive_configuration(*children.ends[0]);
    receive_configuration(*children.ends[1]);
    // A lobby listener stands for a master-server client watching the list.
    auto app = App::get(manager, "demo", "1.0");
    // These are the app, version, lobby name and number that record() writes, so the mirrored game
    // lands in this very lobby and its removal reaches the listener.
    auto lobby = app->get_lobby("", 0);
    int removed_from_list = 0;
    auto listener = lobby->add_listener(
        {[](const std::shared_ptr<Game>&) {}, [&](Game&) { ++removed_from_list; }});

    children.ends[0]->send(MessageEnvelope{update("room", ports[0], 3)});
    children.ends[0]->send(MessageEnvelope{transfer("token-a")});
    children.ends[1]->send(MessageEnvelope{transfer("token-b")});
    ticks(manager, 2);
    ASSERT_EQ(manager.world().mirrored_games.size(), 1U);
    ASSERT_EQ(manager.world().stored_peers.size(), 2U);
    // Throws away the update and the transfer relayed from the first child, so that the later
    // check sees only what the loss itself causes.
    received_codes(*children.ends[1]);

    // Closing the test's end is all the manager gets to notice; the fake pid has no process behind
    // it.
    children.ends[0].reset();  // the child dies
    ticks(manager, 2);
    EXPECT_EQ(log.count_starting_with(fmt::format(
                  "Lost the subprocess {} for GameServer on port {}: ", kFakePid, ports[0])),
              1);
    EXPECT_TRUE(log.contains(
        spdlog::level::info,
        fmt::format("Dropped 1 mirrored games and 1 client records of the subprocess on port {}",
                    ports[0])));
    EXPECT_TRUE(log.contains(
        spdlog::level::info,
        fmt::format("Restarting the subprocess for GameServer on port {} in 1000 ms", ports[0])));
    EXPECT_TRUE(manager.world().mirrored_games.empty());
    EXPECT_EQ(removed_from_list, 1);
    ASSERT_EQ(manager.world().stored_peers.size(), 1U);
    // The two transfers differ only in their token, so keeping token-b shows that records are
    // dropped by the channel they came from.
    EXPECT_EQ(manager.world().stored_peers[0].record->token, "token-b");
    // The surviving child is told that the game is gone, but gets no event for the dropped client
    // record.
    EXPECT_EQ(received_codes(*children.ends[1]), (std::vector<int>{kGameRemovedKind}));
    // Two ticks are about 250 ms on the manual clock, well inside the 1000 ms back-off, so the
    // port has no channel yet.
    EXPECT_EQ(manager.child_channel(ports[0]), nullptr);

    // A second later a new child is up and gets its configuration.
    ticks(manager, 12);
    // Twelve more waits of 125 ms make 1500 ms, which passes the 1000 ms delay. The new child is
    // at index 2, since the hook appends; ends[0] stays null.
    ASSERT_EQ(children.ends.size(), 3U);
    EXPECT_EQ(receive_configuration(*children.ends[2]).servers.size(), 2U);
    EXPECT_NE(manager.child_channel(ports[0]), nullptr);
    // The callback holds a reference to removed_from_list, which is destroyed before the manager
    // is. Removing the listener first keeps teardown from calling into a dead variable.
    lobby->remove_listener(listener);
}

TEST_F(ChildChannelsTest, BrokenSendIsCaughtPerChannel) {
    ServerManager manager(two_children(), {&clock, {}});
    receive_configuration(*children.ends[0]);
    children.ends[1].reset();
    // Game code announces a change while one channel is broken: the
    // announcement reaches the healthy child and nothing escapes.
    auto game =
        App::get(manager, "demo", "1.0")->get_lobby("", 0)->create_game("local", "", true).game;
    game->open({});
    EXPECT_NO_THROW(game->notify_changed());
    EXPECT_EQ(received_codes(*children.ends[0]), (std::vector<int>{kGameUpdateKind}));
    ticks(manager, 1);
    EXPECT_EQ(log.count_starting_with(fmt::format(
                  "Lost the subprocess {} for GameServer on port {}: ", kFakePid, ports[1])),
              1);
}

TEST_F(ChildChannelsTest, WhatASocketDidNotTakeGoesOutWithTheNextTick) {
    auto config = two_children();
    config.servers.pop_back();
    ServerManager manager(std::move(config), {&clock, {}});
    IpcChannel& child = *children.ends[0];
    receive_configuration(child);
    // A busy child reads nothing for a while: its socket fills up.
    auto game =
        App::get(manager, "demo", "1.0")->get_lobby("", 0)->create_game("big", "", true).game;
    game->open({});
    game->custom_properties[Value(std::string("blob"))] = Value(std::string(60000, 'b'));
    game->lobby_property_names = {"blob"};
    int sent = 0;
    while (manager.child_channel(ports[0])->pending_output() == 0 && sent < 10000) {
        game->notify_changed();
        ++sent;
    }
    ASSERT_GT(manager.child_channel(ports[0])->pending_output(), 0U);

    // No further record is sent, yet everything arrives as the child reads.
    int received = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (received < sent && std::chrono::steady_clock::now() < deadline) {
        for (auto got = child.receive(); got.message; got = child.receive())
            ++received;
        manager.tick();
    }
    EXPECT_EQ(received, sent);
    EXPECT_EQ(manager.child_channel(ports[0])->pending_output(), 0U);
}

TEST_F(ChildChannelsTest, ChildDyingAtStartIsGivenUpAfterThreeTries) {
    // Replaces the hook of the fixture, so real processes are started and children.ends stays
    // empty. The fixture's destructor still clears whichever hook is set. /bin/false exits with
    // status 1 at once, which makes each start a death at start.
    handle_start_subprocess = [](const std::string& descriptor) {
        return start_subprocess("/bin/false", "tarko-server", descriptor);
    };
    auto config = two_children();
    config.servers.pop_back();
    ServerManager manager(std::move(config), {&clock, {}});
    const std::string given_up = fmt::format(
        "The subprocess for GameServer on port {} died at start 3 times in a row; giving up on it",
        ports[0]);
    // The back-off passes on the manual clock, but real processes need real time to exit, hence a
    // wall-clock limit around the ticks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!log.contains(spdlog::level::err, given_up) &&
           std::chrono::steady_clock::now() < deadline)
        manager.tick();
    EXPECT_TRUE(log.contains(spdlog::level::err, given_up));
    // Only two delays occur: the first death waits 1000 ms, the second 2000 ms, and the third
    // gives up instead of waiting again.
    for (const char* delay : {"1000", "2000"}) {
        EXPECT_TRUE(
            log.contains(spdlog::level::info,
                         fmt::format("Restarting the subprocess for GameServer on port {} in "
                                     "{} ms",
                                     ports[0], delay)));
    }
    // One first start and two restarts.
    EXPECT_EQ(log.count_starting_with("Started subprocess "), 3);
    // Each one is reaped, now or in a later tick.
    for (int i = 0; i < 40 && log.count_starting_with("Subprocess ") < 3; ++i)
        manager.tick();
    EXPECT_EQ(log.count_starting_with("Subprocess "), 3);
    // Subtracts the lines that end in status 1 from all lines about reaped processes; zero means
    // that none ended in another way.
    EXPECT_EQ(
        log.count_starting_with("Subprocess ") -
            static_cast<int>(std::count_if(
                log.lines().begin(), log.lines().end(),
                [](const LogLine& line) { return line.text.ends_with(" exited with status 1"); })),
        0);
}

TEST(ChildMode, StopsWhenTheParentGoes) {
    auto parent = IpcChannel::create_pair();
    auto child_end = IpcChannel::wrap(::dup(parent->partner_descriptor()));
    parent->close_partner();
    const int descriptor = child_end->descriptor();
    LogCapture log(fmt::format("Subprocess {} ServerManager", descriptor));

    const auto port = free_udp_port();
    ServerManagerConfig sent;
    sent.servers.push_back(server_config(ServerType::GameServer, port, "127.0.0.1:1"));
    parent->send(MessageEnvelope{tarko::ser::PayloadMessage{*encode_struct(sent)}});
    ManualLoopClock clock;
    clock.read_sockets = true;
    ServerManager manager(std::move(child_end), {&clock, {}});
    EXPECT_TRUE(manager.is_subprocess());
    EXPECT_EQ(manager.listening_ports(), std::vector<std::uint16_t>{port});

    // Records go to the parent; what the parent sends is applied.
    parent->send(MessageEnvelope{transfer("from-parent")});
    EXPECT_TRUE(manager.tick());
    ASSERT_EQ(manager.world().stored_peers.size(), 1U);
    auto game = App::get(manager, "demo", "1.0")->get_lobby("", 0)->create_game("g", "", true).game;
    game->open({});
    game->notify_changed();
    EXPECT_EQ(received_codes(*parent), (std::vector<int>{kGameUpdateKind}));

    parent.reset();
    EXPECT_FALSE(manager.tick());
    EXPECT_TRUE(
        log.contains(spdlog::level::info, "Parent has closed the IPC connection. Stopping..."));
}

}  // namespace
}  // namespace server::testing
