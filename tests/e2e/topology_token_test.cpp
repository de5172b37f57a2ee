// A token is good once in the whole deployment, and an application's player
// limit counts every player wherever it plays, in every topology: a used
// token presented again to any server is refused as one process refuses it;
// an unused one presented to several processes (or nodes) at the same
// moment is honoured by exactly one; with max_peers 2 and two players
// seated, a third client is turned away.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "master_session.hpp"
#include "topology_fixture.hpp"
#include "tests/test_seed.hpp"
#include "traveller.hpp"

namespace tarko::e2e {
namespace {

using ser::Value;

constexpr const char* kNoRecord = "32753 Authentication failure: Got no persistent peer data";

// How long a client record waits in a server's store for its token.
constexpr auto kRecordLifetime = std::chrono::seconds(30);

class TopologyTokens : public OverTopologies {};

// A server to present a token to.
struct Target {
    std::string name;
    std::uint16_t port;
};

// Every server of the deployment: each of them takes tokens.
std::vector<Target> every_server(const Deployment& d) {
    std::vector<Target> targets{{"name server", d.name_port()}, {"master server", d.master_port()}};
    for (const auto port : d.game_ports())
        targets.push_back({fmt::format("game server {}", port), port});
    return targets;
}

// What a stranger gets for presenting `token` at `port`: the answer to its
// authentication, and what followed when it was let in.
std::string present(std::uint16_t port, const std::string& token) {
    Traveller stranger(port);
    if (!stranger.ready())
        return "<not connected>";
    const auto answer = stranger.call(operation::kAuthenticate, {{param::kToken, Value(token)}});
    std::string seen = describe(answer);
    if (answer && answer->return_code == return_code::kOk) {
        if (answer->parameters.contains(param::kToken))
            seen += " with a fresh token";
        if (const auto refusal = stranger.next_response(std::chrono::milliseconds(500)))
            seen += ", then " + describe(refusal);
    } else if (!stranger.wait_disconnected()) {
        seen += " and kept connected";
    }
    stranger.disconnect();
    return seen;
}

TEST_P(TopologyTokens, AUsedTokenIsRefusedEverywhere) {
    const auto d = deploy();
    ASSERT_TRUE(d);
    // A journey of its own for every presentation: a server that lets a
    // stranger in with a token takes that copy of the record, which would
    // hide the next server's fault.
    std::vector<std::unique_ptr<Player>> owners;
    int journeys = 0;
    for (const bool master_token : {false, true}) {
        for (const auto& target : every_server(*d)) {
            SCOPED_TRACE(fmt::format("the {} token at the {}",
                                     master_token ? "master server's" : "name server's",
                                     target.name));
            const std::string owner = fmt::format("owner-{}", ++journeys);
            const std::string name_token = name_server_token(*d, kV18, owner);
            ASSERT_FALSE(name_token.empty());
            const auto ticket = master_ticket(*d, kV18, name_token, operation::kCreateGame,
                                              {{param::kGameId, Value("room-of-" + owner)}});
            ASSERT_TRUE(ticket);
            owners.push_back(enter_game(*d, kV18, *ticket, operation::kCreateGame));
            ASSERT_TRUE(owners.back());
            EXPECT_EQ(present(target.port, master_token ? ticket->token : name_token), kNoRecord);
        }
    }
}

// Pings `port` until the server has run a few ticks: a client that left
// has had its record stored by then.
void settle(std::uint16_t port) {
    Traveller probe(port);
    ASSERT_TRUE(probe.ready());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(probe.ping());
}

TEST_P(TopologyTokens, AnUnusedTokenShownEverywhereAtOnceIsHonouredOnce) {
    const auto d = deploy();
    ASSERT_TRUE(d);
    // Other shuffles on every run; TARKO_TEST_SEED repeats one.
    const std::uint32_t seed = tarko::test::test_seed("race", std::random_device{}());
    RecordProperty("seed", std::to_string(seed));
    std::mt19937 random(seed);
    const auto targets = every_server(*d);

    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        // Even rounds: the name server's token; odd: the master's.
        const bool master_token = round % 2 == 1;
        SCOPED_TRACE(fmt::format("seed {}, round {}: the {} token", seed, round,
                                 master_token ? "master's" : "name server's"));
        const std::string user = fmt::format("racer-{}", round);
        std::string token = name_server_token(*d, kV18, user);
        ASSERT_FALSE(token.empty());
        if (master_token) {
            const auto ticket =
                master_ticket(*d, kV18, token, operation::kCreateGame,
                              {{param::kGameId, Value("race-" + std::to_string(round))}});
            ASSERT_TRUE(ticket);
            token = ticket->token;
            settle(d->master_port());
        } else {
            settle(d->name_port());
        }

        // Connected first, so that the presentations leave together.
        std::vector<std::size_t> order(targets.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        std::vector<std::unique_ptr<Traveller>> racers;
        for (const auto i : order) {
            racers.push_back(std::make_unique<Traveller>(targets[i].port));
            ASSERT_TRUE(racers.back()->ready());
        }
        std::uniform_int_distribution<int> pause_us(0, 300);
        for (auto& racer : racers) {
            ASSERT_TRUE(racer->send(operation::kAuthenticate, {{param::kToken, Value(token)}}));
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        }
        int honoured = 0;
        std::string answers;
        for (std::size_t k = 0; k < racers.size(); ++k) {
            const auto answer = racers[k]->next_response();
            answers += fmt::format("{}: {}; ", targets[order[k]].name, describe(answer));
            if (answer && answer->return_code == return_code::kOk)
                ++honoured;
            else
                EXPECT_EQ(describe(answer), kNoRecord) << targets[order[k]].name;
        }
        EXPECT_EQ(honoured, 1) << answers;
        for (auto& racer : racers)
            racer->disconnect();
    }
}

TEST_P(TopologyTokens, MaxPeersCountsPlayersWhereverTheyPlay) {
    DeploymentOptions options;
    options.settings_sql =
        "INSERT INTO app_settings (appid, auth_mode, custom_anonymous_uid_mode, max_peers) "
        "VALUES ('demo', 0, 0, 2);";
    const auto d = deploy(options);
    ASSERT_TRUE(d);
    const auto first =
        travel(*d, kV18, "first", operation::kCreateGame, {{param::kGameId, Value("crowded")}});
    ASSERT_TRUE(first);
    const auto second = travel(*d, kV16, "second", operation::kJoinGame,
                               {{param::kGameId, Value("crowded")}}, {}, kUntilTheGameIsKnown);
    ASSERT_TRUE(second);
    const auto seated_at = std::chrono::steady_clock::now();

    const auto third_is_refused = [&](const char* when) {
        SCOPED_TRACE(when);
        for (const auto& [server, port] : {std::pair{"name server", d->name_port()},
                                           std::pair{"master server", d->master_port()}}) {
            Traveller third(port);
            ASSERT_TRUE(third.ready());
            const auto answer =
                third.call(operation::kAuthenticate, {{param::kApplicationId, Value("demo")},
                                                      {param::kUserId, Value("third")},
                                                      {param::kLobbyStats, Value(false)}});
            EXPECT_EQ(describe(answer), "32757 Max CCU of 2 reached") << "at the " << server;
            if (answer && answer->return_code != return_code::kOk) {
                EXPECT_TRUE(third.wait_disconnected()) << "at the " << server;
            }
            third.disconnect();
        }
    };
    third_is_refused("with both players seated");

    // The records the two journeys left behind count as players until they
    // expire; the players themselves count for as long as they play.
    wait_keeping_everyone_alive(std::chrono::duration_cast<std::chrono::milliseconds>(
        seated_at + kRecordLifetime + std::chrono::seconds(2) - std::chrono::steady_clock::now()));
    third_is_refused("after the journeys' records expired");
}

INSTANTIATE_TEST_SUITE_P(Topologies, TopologyTokens, kEveryTopology, topology_test_name);

}  // namespace
}  // namespace tarko::e2e
