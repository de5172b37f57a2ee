// Players on a bad network: every datagram between the clients and the real
// server passes a relay that loses, duplicates, delays and reorders them, or
// cuts one player's path for a while. Reliable events must still arrive
// once each and in order; a player whose path stays silent is dropped after
// the transport's time-out, and one whose path heals in time stays.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "game_client.hpp"
#include "lossy_relay.hpp"
#include "master_session.hpp"
#include "server_process.hpp"
#include "test_client.hpp"
#include "tests/test_seed.hpp"
#include "wire.hpp"

namespace tarko::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ser::Value;

constexpr std::uint8_t kTestEvent = 1;
constexpr std::uint8_t kSequence = 245;  // a parameter the test's events carry

// Three roles whose announced addresses are the relay's fronts; the game
// server also admits players that come to it directly.
class ServerBehindRelay {
public:
    explicit ServerBehindRelay(PathImpairment impairment)
        : ports_(free_udp_ports(6)),
          // The servers announce the relay's front ports.
          process_(servers_config(
              {server_entry(ports_[0], {}, ports_[3]), server_entry(ports_[1], {}, ports_[4]),
               server_entry(ports_[2], {"allow_unsolicited: true"}, ports_[5])})),
          // Other draws on every run, unless TARKO_TEST_SEED replays one.
          relay_({ports_[3], ports_[4], ports_[5]}, {ports_[0], ports_[1], ports_[2]}, impairment,
                 tarko::test::test_seed("lossy relay", std::random_device{}())) {}

    bool started() {
        return relay_.ready() && process_.wait_for_line("Listening on UDP ports").has_value();
    }
    std::uint16_t name_front() const { return ports_[3]; }
    std::uint16_t game_front() const { return ports_[5]; }
    LossyRelay& relay() { return relay_; }
    ServerProcess& process() { return process_; }

private:
    std::vector<std::uint16_t> ports_;
    ServerProcess process_;
    LossyRelay relay_;
};

// Connects to `port` and authenticates with a token handed out by the
// previous hop. That hop stores the record when it sees the connection end,
// and over a lossy path it may only see that by its time-out: the server
// then refuses the token and ends the connection, and the player comes back
// on a new one a little later, as a real client does.
std::unique_ptr<GameClient> connect_with_token(std::uint16_t port, const std::string& token,
                                               const std::vector<GameClient*>& companions) {
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline) {
        auto client = std::make_unique<GameClient>(port, 8, companions);
        if (!client->ready()) {
            ADD_FAILURE() << "no connection to port " << port;
            return nullptr;
        }
        const auto answer =
            client->call(request(operation::kAuthenticate, {{param::kToken, Value(token)}}));
        if (!answer) {
            ADD_FAILURE() << "no answer to the authentication";
            return nullptr;
        }
        if (answer->return_code == return_code::kOk)
            return client;
        if (answer->return_code != return_code::kNoPersistentPeer) {
            ADD_FAILURE() << "authentication answered " << answer->return_code << ": "
                          << answer->debug_message.value_or("");
            return nullptr;
        }
        client->wait_disconnected(300ms);  // services the companions meanwhile
    }
    ADD_FAILURE() << "the token was never honoured";
    return nullptr;
}

// Name server → master server → game server, all through the relay; the
// players already in the room are serviced all the while.
std::unique_ptr<GameClient> travel(ServerBehindRelay& server, const std::string& user,
                                   std::uint8_t master_operation, const std::string& game_id,
                                   std::vector<GameClient*> companions) {
    GameClient name(server.name_front(), 8, companions);
    if (!name.ready())
        return nullptr;
    const auto named =
        name.call(request(operation::kAuthenticate,
                          {{param::kApplicationId, Value("demo")}, {param::kUserId, Value(user)}}));
    if (!named || named->return_code != return_code::kOk) {
        ADD_FAILURE() << "name server: " << (named ? named->return_code : -1);
        return nullptr;
    }
    name.disconnect();

    auto master = connect_with_token(port_of(text_parameter(*named, param::kAddress)),
                                     text_parameter(*named, param::kToken), companions);
    if (!master)
        return nullptr;
    const auto sent = master->call(request(master_operation, {{param::kGameId, Value(game_id)}}));
    if (!sent || sent->return_code != return_code::kOk) {
        ADD_FAILURE() << "master server: " << (sent ? sent->return_code : -1) << " "
                      << (sent ? sent->debug_message.value_or("") : "no answer");
        return nullptr;
    }
    master->disconnect();

    auto game = connect_with_token(port_of(text_parameter(*sent, param::kAddress)),
                                   text_parameter(*sent, param::kToken), companions);
    if (!game)
        return nullptr;
    const auto entered = game->call(request(master_operation, {{param::kGameId, Value(game_id)}}));
    if (!entered || entered->return_code != return_code::kOk) {
        ADD_FAILURE() << "game server: " << (entered ? entered->return_code : -1) << " "
                      << (entered ? entered->debug_message.value_or("") : "no answer");
        return nullptr;
    }
    game->actor_number =
        *entered->parameters.find_parameter(param::kActorNo).get_if<std::int32_t>();
    return game;
}

// What each client received, by kind, in arrival order.
struct Inbox {
    std::vector<std::int32_t> joins;                           // actor numbers
    std::vector<std::int32_t> leaves;                          // actor numbers
    std::map<std::int32_t, std::vector<std::int32_t>> raised;  // sender -> sequence numbers
};

// Services every client until `done` holds or `limit` passes, sorting the
// events into the inboxes.
template <class Done>
bool pump_all(std::vector<GameClient*>& clients, std::vector<Inbox>& inboxes, Done done,
              std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i]->service();
            while (clients[i]->pending_events() > 0) {
                const auto received = clients[i]->next_event(0ms);
                const auto& event = received->event;
                const auto* actor =
                    event.parameters.find_parameter(param::kActorNo).get_if<std::int32_t>();
                if (event.code == event_code::kJoin && actor != nullptr) {
                    inboxes[i].joins.push_back(*actor);
                } else if (event.code == event_code::kLeave && actor != nullptr) {
                    inboxes[i].leaves.push_back(*actor);
                } else if (event.code == kTestEvent) {
                    const auto* sequence =
                        event.parameters.find_parameter(kSequence).get_if<std::int32_t>();
                    inboxes[i].raised[received->sender()].push_back(sequence ? *sequence : -1);
                }
            }
        }
        if (done())
            return true;
        if (Clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

// What a stalled exchange looked like from every side: each client's
// transport, the relay's counts and the server's last lines.
std::string stall_report(ServerBehindRelay& server, const std::vector<GameClient*>& clients) {
    std::string report;
    for (std::size_t i = 0; i < clients.size(); ++i)
        report += fmt::format("player {} (actor {}): {}\n", i, clients[i]->actor_number,
                              clients[i]->transport_state());
    const auto counts = server.relay().counts();
    report += fmt::format("relay: {} forwarded, {} dropped, {} duplicated, {} held back\n",
                          counts.forwarded, counts.dropped, counts.duplicated, counts.held_back);
    server.process().read_available();
    const auto& out = server.process().out();
    return report + "server's last lines:\n" +
           out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
}

bool raise_event(GameClient& client, std::int32_t sequence) {
    return client.send(request(operation::kRaiseEvent,
                               {{param::kCode, Value(kTestEvent)}, {kSequence, Value(sequence)}}));
}

TEST(LossyPath, JourneyAndGameSessionKeepEveryReliableEventOnceAndInOrder) {
    ServerBehindRelay server(PathImpairment{0.10, 0.02, 0.05, 50ms, 30ms});
    ASSERT_TRUE(server.started());

    std::vector<std::unique_ptr<GameClient>> players;
    std::vector<GameClient*> in_room;
    for (const char* user : {"ann", "bob", "cid"}) {
        players.push_back(travel(server, user,
                                 players.empty() ? operation::kCreateGame : operation::kJoinGame,
                                 "lossy", in_room));
        if (!players.back()) {
            server.process().stop();
            FAIL() << user << " did not arrive\n" << stall_report(server, in_room);
        }
        in_room.push_back(players.back().get());
    }
    for (auto* player : in_room)
        player->companions.clear();  // pump_all services everyone from here on
    std::vector<Inbox> inboxes(in_room.size());

    constexpr int kEvents = 20;
    for (int sequence = 0; sequence < kEvents; ++sequence) {
        for (auto* player : in_room)
            ASSERT_TRUE(raise_event(*player, sequence));
        pump_all(
            in_room, inboxes, [] { return false; }, 20ms);
    }
    const auto all_arrived = [&] {
        for (std::size_t i = 0; i < in_room.size(); ++i) {
            for (auto* sender : in_room) {
                if (sender != in_room[i] &&
                    inboxes[i].raised[sender->actor_number].size() < std::size_t{kEvents})
                    return false;
            }
        }
        return true;
    };
    EXPECT_TRUE(pump_all(in_room, inboxes, all_arrived, 20s)) << stall_report(server, in_room);
    // Late duplicates would arrive now.
    pump_all(
        in_room, inboxes, [] { return false; }, 500ms);

    std::vector<std::int32_t> in_order(kEvents);
    for (int i = 0; i < kEvents; ++i)
        in_order[static_cast<std::size_t>(i)] = i;
    for (std::size_t i = 0; i < in_room.size(); ++i) {
        // Each player saw the joins of those who came after it, once each.
        std::vector<std::int32_t> later;
        for (std::size_t j = i; j < in_room.size(); ++j)
            later.push_back(in_room[j]->actor_number);
        EXPECT_EQ(inboxes[i].joins, later) << "player " << i;
        for (auto* sender : in_room) {
            if (sender == in_room[i])
                continue;
            EXPECT_EQ(inboxes[i].raised[sender->actor_number], in_order)
                << "player " << i << " from actor " << sender->actor_number;
        }
    }

    // The last player leaves; the others hear it once.
    const std::int32_t leaving = in_room.back()->actor_number;
    ASSERT_TRUE(in_room.back()->send(request(operation::kLeave)));
    std::vector<GameClient*> everyone = in_room;
    std::vector<Inbox> with_leaver(everyone.size());
    EXPECT_TRUE(pump_all(
        everyone, with_leaver,
        [&] {
            for (std::size_t i = 0; i + 1 < with_leaver.size(); ++i) {
                if (with_leaver[i].leaves.empty())
                    return false;
            }
            return true;
        },
        15s))
        << stall_report(server, everyone);
    pump_all(
        everyone, with_leaver, [] { return false; }, 300ms);
    for (std::size_t i = 0; i + 1 < with_leaver.size(); ++i)
        EXPECT_EQ(with_leaver[i].leaves, std::vector<std::int32_t>{leaving}) << "player " << i;

    const auto counts = server.relay().counts();
    EXPECT_GT(counts.dropped, 0u);
    EXPECT_GT(counts.held_back, 0u);
}

TEST(LossyPath, SilentPlayerIsDroppedAfterTheTimeOutAndAHealedOneStays) {
    ServerBehindRelay server(PathImpairment{});
    ASSERT_TRUE(server.started());

    std::vector<std::unique_ptr<GameClient>> players;
    std::vector<GameClient*> clients;
    for (int i = 0; i < 3; ++i) {
        players.push_back(std::make_unique<GameClient>(server.game_front(), 8, clients));
        ASSERT_TRUE(players.back()->ready());
        const auto entered = players.back()->authenticate_and_enter(
            "paths", operation::kJoinGame, {{param::kCreateIfNotExists, Value(std::uint8_t{1})}});
        ASSERT_TRUE(entered && entered->return_code == return_code::kOk);
        players.back()->actor_number =
            *entered->parameters.find_parameter(param::kActorNo).get_if<std::int32_t>();
        clients.push_back(players.back().get());
    }
    for (auto* client : clients)
        client->companions.clear();
    GameClient& stays = *clients[0];
    GameClient& silent = *clients[1];
    GameClient& heals = *clients[2];
    std::vector<Inbox> inboxes(clients.size());
    pump_all(
        clients, inboxes, [] { return false; }, 200ms);  // the join events
    inboxes.assign(clients.size(), Inbox{});

    const auto cut = Clock::now();
    server.relay().silence(silent.local_port());
    server.relay().silence(heals.local_port());
    pump_all(
        clients, inboxes, [] { return false; }, 2s);
    server.relay().heal(heals.local_port());

    ASSERT_TRUE(pump_all(
        clients, inboxes, [&] { return !inboxes[0].leaves.empty(); }, 15s))
        << "the silent player was never dropped";
    const auto dropped_after = Clock::now() - cut;
    EXPECT_GE(dropped_after, 4s) << "dropped before the transport's time-out";
    // The healed path's retransmissions were backing off while it was cut,
    // so its copy of the leave event may come a little after the other's.
    EXPECT_TRUE(pump_all(
        clients, inboxes, [&] { return !inboxes[2].leaves.empty(); }, 5s))
        << stall_report(server, clients);
    EXPECT_EQ(inboxes[0].leaves, std::vector<std::int32_t>{silent.actor_number});
    EXPECT_EQ(inboxes[2].leaves, std::vector<std::int32_t>{silent.actor_number});

    // The healed player is still in the room: it hears and is heard.
    pump_all(
        clients, inboxes, [] { return false; }, 1s);
    ASSERT_TRUE(raise_event(heals, 7));
    ASSERT_TRUE(raise_event(stays, 8));
    EXPECT_TRUE(pump_all(
        clients, inboxes,
        [&] {
            return !inboxes[0].raised[heals.actor_number].empty() &&
                   !inboxes[2].raised[stays.actor_number].empty();
        },
        5s));
    EXPECT_EQ(inboxes[0].leaves.size(), 1u) << "the healed player must not leave";
}

// A path silent for longer than the transport's time-out: in a game with a
// player TTL the player's actor goes inactive, and when the path heals the
// player comes back on a new connection into the same actor, with what it
// missed.
TEST(LossyPath, APathSilentPastTheTimeOutComesBackIntoItsSeat) {
    ServerBehindRelay server(PathImpairment{});
    ASSERT_TRUE(server.started());
    const auto enter = [&](const std::string& user, std::uint8_t mode,
                           std::vector<GameClient*> companions) -> std::unique_ptr<GameClient> {
        auto client = std::make_unique<GameClient>(server.game_front(), 8, std::move(companions));
        if (!client->ready())
            return nullptr;
        const auto entered = client->authenticate_and_enter(
            "seats", operation::kJoinGame,
            {{param::kCreateIfNotExists, Value(mode)},
             {param::kPlayerTTL, Value(std::int32_t{30000})}},
            user);
        if (!entered || entered->return_code != return_code::kOk) {
            ADD_FAILURE() << user << ": " << (entered ? entered->return_code : -1);
            return nullptr;
        }
        client->actor_number =
            *entered->parameters.find_parameter(param::kActorNo).get_if<std::int32_t>();
        return client;
    };
    auto ann = enter("ann", join_mode::kCreateIfMissing, {});
    ASSERT_TRUE(ann);
    auto bob = enter("bob", join_mode::kJoinOnly, {ann.get()});
    ASSERT_TRUE(bob);
    const std::int32_t bob_number = bob->actor_number;
    std::vector<GameClient*> clients{ann.get()};
    std::vector<Inbox> inboxes(1);
    pump_all(
        clients, inboxes, [] { return false; }, 200ms);  // the join events
    inboxes.assign(1, Inbox{});

    server.relay().silence(bob->local_port());
    ASSERT_TRUE(pump_all(
        clients, inboxes, [&] { return !inboxes[0].leaves.empty(); }, 15s))
        << "bob's actor never went inactive";
    EXPECT_EQ(inboxes[0].leaves, std::vector<std::int32_t>{bob_number});
    for (std::int32_t sequence = 0; sequence < 3; ++sequence)
        ASSERT_TRUE(raise_event(*ann, sequence));
    pump_all(
        clients, inboxes, [] { return false; }, 8s - 5s);  // 8 s of silence in all
    server.relay().heal(bob->local_port());
    bob.reset();

    auto back = enter("bob", join_mode::kRejoinOnly, {ann.get()});
    ASSERT_TRUE(back) << stall_report(server, clients);
    EXPECT_EQ(back->actor_number, bob_number);
    clients.push_back(back.get());
    inboxes.assign(2, Inbox{});
    EXPECT_TRUE(pump_all(
        clients, inboxes, [&] { return inboxes[1].raised[ann->actor_number].size() >= 3; }, 10s))
        << stall_report(server, clients);
    EXPECT_EQ(inboxes[1].raised[ann->actor_number], (std::vector<std::int32_t>{0, 1, 2}));
}

}  // namespace
}  // namespace tarko::e2e
