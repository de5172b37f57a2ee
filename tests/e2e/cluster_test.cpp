// Nodes on two "machines" (two processes on their own ports) sharing games
// and client records through a redis-server started by the test: node A
// serves the name server and the master server, node B (and, where a test
// needs a second one, node C) a game server. A client travels A's name
// server, A's master server and B's game server; B's game shows in A's lists;
// a node that is killed leaves them; a Redis restart is survived; bad records
// on the channel are dropped.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "game_client.hpp"
#include "http_client.hpp"
#include "master_session.hpp"
#include "redis_process.hpp"
#include "server_process.hpp"
#include "test_client.hpp"

namespace tarko::e2e {
namespace {

using ser::Hashtable;
using ser::Value;

// Game-list updates go out every 5001 ms; a node is gone after 10 s of
// silence.
constexpr auto kListPatience = std::chrono::milliseconds(8000);
constexpr auto kGonePatience = std::chrono::milliseconds(20000);

std::string cluster_block(const RedisProcess& redis, const std::string& node) {
    return fmt::format("Cluster:\n  redis: {}\n  channel: tarko-test\n  node: {}\n",
                       redis.address(), node);
}

// Node A: name and master server here, the game servers of `game_ports`
// on other nodes.
std::string node_a_config(const RedisProcess& redis, std::uint16_t name_port,
                          std::uint16_t master_port, const std::vector<std::uint16_t>& game_ports,
                          std::uint16_t admin_port) {
    std::string games;
    for (const auto port : game_ports)
        games += server_entry(port, {"remote: true"});
    return servers_config({server_entry(name_port), server_entry(master_port), games},
                          cluster_block(redis, "node-a") + admin_http_config(admin_port));
}

std::string game_node_config(const RedisProcess& redis, const std::string& node,
                             std::uint16_t game_port) {
    return servers_config({.game = server_entry(game_port)}, cluster_block(redis, node));
}

class Cluster : public testing::Test {
protected:
    void SetUp() override {
        if (!RedisProcess::available())
            GTEST_SKIP() << "redis-server is not installed (scripts/install-deps)";
        ASSERT_TRUE(redis.start());
        const auto ports = free_udp_ports(4);
        name_port = ports[0];
        master_port = ports[1];
        b_port = ports[2];
        c_port = ports[3];
        admin_port = free_tcp_port();
        a = std::make_unique<ServerProcess>(
            node_a_config(redis, name_port, master_port, {b_port, c_port}, admin_port));
        b = std::make_unique<ServerProcess>(game_node_config(redis, "node-b", b_port));
        ASSERT_TRUE(a->wait_for_line("cluster node 'node-a' is up")) << a->out();
        ASSERT_TRUE(b->wait_for_line("cluster node 'node-b' is up")) << b->out();
        ASSERT_TRUE(a->wait_for_line("Cluster node 'node-b' is up")) << a->out();
        ASSERT_TRUE(a_hears_serving("node-b", b_address())) << a->out();
    }

    // Waits until A's cluster view has `node` alive, announcing `address`
    // in its heartbeat (only then are its servers chosen).
    bool a_hears_serving(const std::string& node, const std::string& address) {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto answer = http_get(admin_port, "/cluster");
            if (answer && answer->status == 200) {
                const auto view = answer->json();
                for (const auto& entry : view["nodes"]) {
                    const auto addresses = entry.value("addresses", std::vector<std::string>{});
                    if (entry.value("name", "") == node && entry.value("state", "") == "alive" &&
                        std::find(addresses.begin(), addresses.end(), address) != addresses.end())
                        return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string b_address() const { return fmt::format("127.0.0.1:{}", b_port); }
    std::string c_address() const { return fmt::format("127.0.0.1:{}", c_port); }

    // A's name server, then A's master server creating (or, with `join`,
    // joining by id) `game_id`; the game server address and token, or
    // nullopt with the failure recorded.
    std::optional<std::pair<std::string, std::string>> through_a(const std::string& user,
                                                                 const std::string& game_id,
                                                                 bool join = false) {
        GameClient name(name_port);
        EXPECT_TRUE(name.ready());
        const auto named =
            name.call(request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")},
                                                         {param::kUserId, Value(user)}}));
        EXPECT_TRUE(named && named->return_code == return_code::kOk);
        if (!named || named->return_code != 0)
            return std::nullopt;
        EXPECT_EQ(text_parameter(*named, param::kAddress),
                  fmt::format("127.0.0.1:{}", master_port));
        name.disconnect();

        GameClient master(master_port);
        EXPECT_TRUE(master.ready());
        const auto at_master =
            master.call(request(operation::kAuthenticate,
                                {{param::kToken, Value(text_parameter(*named, param::kToken))}}));
        EXPECT_TRUE(at_master && at_master->return_code == return_code::kOk);
        if (!at_master || at_master->return_code != 0)
            return std::nullopt;
        const auto sent = master.call(request(join ? operation::kJoinGame : operation::kCreateGame,
                                              {{param::kGameId, Value(game_id)}}));
        EXPECT_TRUE(sent && sent->return_code == return_code::kOk)
            << (sent ? sent->debug_message.value_or("") : "no answer");
        if (!sent || sent->return_code != 0)
            return std::nullopt;
        master.disconnect();
        EXPECT_TRUE(master.wait_disconnected());
        return std::make_pair(text_parameter(*sent, param::kAddress),
                              text_parameter(*sent, param::kToken));
    }

    // The whole road into `game_id` on B; the client in the game, or null.
    std::unique_ptr<GameClient> into_b(const std::string& user, const std::string& game_id,
                                       bool join = false) {
        const auto sent = through_a(user, game_id, join);
        if (!sent)
            return nullptr;
        EXPECT_EQ(sent->first, b_address());
        auto game = std::make_unique<GameClient>(b_port);
        EXPECT_TRUE(game->ready());
        // The token was issued on A; B honours it.
        const auto admitted =
            game->call(request(operation::kAuthenticate, {{param::kToken, Value(sent->second)}}));
        EXPECT_TRUE(admitted && admitted->return_code == return_code::kOk)
            << (admitted ? admitted->debug_message.value_or("") : "no answer");
        if (!admitted || admitted->return_code != 0)
            return nullptr;
        const auto entered =
            game->call(request(join ? operation::kJoinGame : operation::kCreateGame,
                               {{param::kGameId, Value(game_id)}}));
        EXPECT_TRUE(entered && entered->return_code == return_code::kOk)
            << (entered ? entered->debug_message.value_or("") : "no answer");
        if (!entered || entered->return_code != 0)
            return nullptr;
        return game;
    }

    // A's admin view of `game_id` in the default lobby, waited for until
    // `check` accepts it (null: not listed).
    bool a_lists(const std::string& game_id,
                 const std::function<bool(const nlohmann::json*)>& check,
                 std::chrono::milliseconds patience, const std::function<void()>& meanwhile = {}) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (meanwhile)
                meanwhile();
            const auto answer = http_get(admin_port, "/apps/demo/lobbies/0/games");
            const nlohmann::json* found = nullptr;
            nlohmann::json list;
            if (answer && answer->status == 200) {
                list = answer->json();
                for (const auto& game : list) {
                    if (game.value("id", "") == game_id && game.value("is_visible", false))
                        found = &game;
                }
            }
            if (check(found))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    RedisProcess redis;
    std::uint16_t name_port = 0;
    std::uint16_t master_port = 0;
    std::uint16_t b_port = 0;
    std::uint16_t c_port = 0;
    std::uint16_t admin_port = 0;
    std::unique_ptr<ServerProcess> a;
    std::unique_ptr<ServerProcess> b;
};

std::function<bool(const nlohmann::json*)> players(int count) {
    return [count](const nlohmann::json* game) {
        return game != nullptr && game->value("player_count", -1) == count;
    };
}

bool not_listed(const nlohmann::json* game) {
    return game == nullptr;
}

// A master-server client of A in the default lobby, receiving game lists.
struct Viewer {
    explicit Viewer(std::uint16_t master_port) : session(master_port) {
        const auto authenticated =
            session.authenticate("viewer", {{param::kLobbyStats, Value(false)}});
        joined = authenticated && authenticated->return_code == return_code::kOk &&
                 session.call(operation::kJoinLobby) &&
                 session.wait_event(event_code::kGameList).has_value();
    }

    bool sees_players(const std::string& game_id, std::uint8_t count,
                      const std::function<void()>& meanwhile) {
        const auto deadline = std::chrono::steady_clock::now() + kListPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            meanwhile();
            const auto list =
                session.wait_event(event_code::kGameList, std::chrono::milliseconds(200));
            const auto* games =
                list ? table_parameter(list->parameters, param::kGameList) : nullptr;
            if (games == nullptr)
                continue;
            const auto it = games->find(Value(game_id));
            if (it == games->end())
                continue;
            const auto* properties = it->second.get_if<ser::HashtablePtr>();
            if (properties && *properties &&
                (*properties)->contains(Value(game_keys::kPlayerCount)) &&
                (*properties)->at(Value(game_keys::kPlayerCount)) == Value(count))
                return true;
        }
        return false;
    }

    MasterSession session;
    bool joined = false;
};

TEST_F(Cluster, JourneyFromNodeAToAGameServerOnNodeB) {
    Viewer viewer(master_port);
    ASSERT_TRUE(viewer.joined);
    auto first = into_b("ann", "shared-room");
    ASSERT_TRUE(first) << a->out() << b->out();
    EXPECT_TRUE(viewer.sees_players("shared-room", 1, [&] { first->service(); }));

    // A second client finds the game by id on A and joins it on B.
    auto second = into_b("bob", "shared-room", true);
    ASSERT_TRUE(second) << a->out() << b->out();
    EXPECT_TRUE(viewer.sees_players("shared-room", 2, [&] {
        first->service();
        second->service();
    }));

    const auto cluster = http_get(admin_port, "/cluster");
    ASSERT_TRUE(cluster && cluster->status == 200);
    const auto view = cluster->json();
    EXPECT_EQ(view.value("state", ""), "connected");
    ASSERT_EQ(view["nodes"].size(), 1U);
    EXPECT_EQ(view["nodes"][0].value("name", ""), "node-b");
    EXPECT_EQ(view["nodes"][0].value("state", ""), "alive");
    EXPECT_GT(view.value("records_in", 0), 0);
    EXPECT_GT(view.value("records_out", 0), 0);
    const auto metrics = http_get(admin_port, "/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("tarko_cluster_node_up{node=\"node-b\"} 1"), std::string::npos);
}

// A node that joins asks the others for their state. A game that A's master
// made for B and B has not opened yet is A's own business: had A's answer
// carried it, B would hold it as another node's game and turn the invited
// client away.
TEST_F(Cluster, AGameAwaitingItsFirstPlayerIsNotHandedToANodeThatAsksForState) {
    const auto sent = through_a("ann", "awaited");
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->first, b_address());

    b.reset();
    b = std::make_unique<ServerProcess>(game_node_config(redis, "node-b", b_port));
    ASSERT_TRUE(b->wait_for_line("cluster node 'node-b' is up")) << b->out();

    // The token's record travels in the same answer, so once B honours the
    // token it has everything A sent it.
    auto game = std::make_unique<GameClient>(b_port);
    ASSERT_TRUE(game->ready());
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::optional<ser::OperationResponseMessage> admitted;
    while (std::chrono::steady_clock::now() < deadline) {
        admitted =
            game->call(request(operation::kAuthenticate, {{param::kToken, Value(sent->second)}}));
        if (admitted && admitted->return_code == return_code::kOk)
            break;
        // Refused before the record came: the connection ends; come back.
        game = std::make_unique<GameClient>(b_port);
        ASSERT_TRUE(game->ready());
    }
    ASSERT_TRUE(admitted && admitted->return_code == return_code::kOk) << b->out();
    const auto entered =
        game->call(request(operation::kCreateGame, {{param::kGameId, Value("awaited")}}));
    ASSERT_TRUE(entered);
    EXPECT_EQ(entered->return_code, return_code::kOk) << entered->debug_message.value_or("") << "\n"
                                                      << b->out();
}

TEST_F(Cluster, KilledNodeLeavesTheListsAndNewGamesGoToALiveNode) {
    auto player = into_b("ann", "doomed");
    ASSERT_TRUE(player) << a->out() << b->out();
    ASSERT_TRUE(a_lists("doomed", players(1), kListPatience, [&] { player->service(); }));

    ServerProcess c(game_node_config(redis, "node-c", c_port));
    ASSERT_TRUE(a_hears_serving("node-c", c_address())) << a->out();

    b->stop();
    EXPECT_TRUE(a_lists("doomed", not_listed, kGonePatience, [&] { player->service(); }))
        << a->out();
    EXPECT_TRUE(a->wait_for_line("Cluster node 'node-b' was silent"));
    for (int i = 0; i < 4; ++i) {
        const auto sent = through_a(fmt::format("late{}", i), fmt::format("after-{}", i));
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->first, c_address());
    }
}

TEST_F(Cluster, BothNodesSurviveARedisRestartAndConverge) {
    auto player = into_b("ann", "steady");
    ASSERT_TRUE(player) << a->out() << b->out();
    ASSERT_TRUE(a_lists("steady", players(1), kListPatience, [&] { player->service(); }));

    redis.stop();
    ASSERT_TRUE(a->wait_for_line("Lost the connection to Redis")) << a->out();
    ASSERT_TRUE(b->wait_for_line("Lost the connection to Redis")) << b->out();
    // Changed while apart: A learns it from B's full state.
    Hashtable change;
    change.emplace(Value(game_keys::kMaxPlayers), Value(std::uint8_t{7}));
    const auto set = player->call(
        request(operation::kSetProperties,
                {{param::kProperties, Value(std::make_shared<Hashtable>(std::move(change)))}}));
    ASSERT_TRUE(set && set->return_code == return_code::kOk);

    ASSERT_TRUE(redis.start());
    // The back-off may have grown to 5 s while Redis was away (and a busy
    // machine makes the restart slow): twice the usual patience.
    EXPECT_TRUE(a->wait_for_line("restored") || a->wait_for_line("restored")) << a->out();
    EXPECT_TRUE(b->wait_for_line("restored") || b->wait_for_line("restored"))
        << b->out() << b->err();
    EXPECT_TRUE(a_lists(
        "steady",
        [](const nlohmann::json* game) {
            return game != nullptr && game->value("max_players", 0) == 7 &&
                   game->value("player_count", 0) == 1;
        },
        kListPatience, [&] { player->service(); }))
        << a->out();
}

TEST_F(Cluster, BadRecordsOnTheChannelAreLoggedAndDropped) {
    const std::vector<std::uint8_t> garbage = {'h', 'e', 'l', 'l', 'o'};
    // A foreign node's frame whose message length promises more than follows.
    const std::vector<std::uint8_t> malformed = {0xC1, 1, 'x', 0, 0, 0, 9, 0xF5, 4, 0};
    // Its own magic and node, then a message that is not a record.
    const std::vector<std::uint8_t> not_record = {0xC1, 1, 'y', 0, 0, 0, 3, 0xF5, 1, 0};
    for (const auto* payload : {&garbage, &malformed, &not_record})
        ASSERT_TRUE(redis.publish("tarko-test", *payload));
    EXPECT_TRUE(a->wait_for_line("Dropped a record on the cluster channel: not a cluster record"));
    EXPECT_TRUE(a->wait_for_line("Dropped a record on the cluster channel: message length 9"));
    EXPECT_TRUE(
        a->wait_for_line("Dropped a record on the cluster channel: message is not a record"));

    // Still serving and still in touch with B.
    auto player = into_b("ann", "after-garbage");
    ASSERT_TRUE(player) << a->out() << b->out();
    const auto cluster = http_get(admin_port, "/cluster");
    ASSERT_TRUE(cluster);
    EXPECT_EQ(cluster->json().value("records_bad", 0), 3);
    EXPECT_EQ(cluster->json()["nodes"].size(), 1U) << "no node is made of a bad record";
}

}  // namespace
}  // namespace tarko::e2e
