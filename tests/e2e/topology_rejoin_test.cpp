// A player who leaves for a while comes back into its seat wherever the game
// is hosted: the master routes the rejoin to the game's server, the inactive
// actor counts as a player in every process, and the events raised meanwhile
// reach the rejoiner in order.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "topology_fixture.hpp"
#include "traveller.hpp"

namespace tarko::e2e {
namespace {

using ser::Value;

class TopologyRejoin : public OverTopologies {};

TEST_P(TopologyRejoin, ALeaverComesBackIntoItsSeatThroughTheMaster) {
    const auto d = deploy();
    ASSERT_TRUE(d);
    const std::string room = "comeback";
    const auto ann = travel(*d, kV18, "ann", operation::kCreateGame, {{param::kGameId, Value(room)}},
                            {{param::kPlayerTTL, Value(std::int32_t{30000})}});
    ASSERT_TRUE(ann);
    auto bob = travel(*d, kV16, "bob", operation::kJoinGame, {{param::kGameId, Value(room)}}, {},
                      kUntilTheGameIsKnown);
    ASSERT_TRUE(bob);
    const std::int32_t bob_number = bob->actor;
    ASSERT_TRUE(ann->client->wait_event(event_code::kJoin));

    ASSERT_EQ(describe(bob->client->call(operation::kLeave, {{param::kIsInactive, Value(true)}})),
              "0 ");
    const auto left = ann->client->wait_event(event_code::kLeave);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->parameters.find_parameter(param::kIsInactive), Value(true));
    bob.reset();
    for (std::int32_t i = 1; i <= 2; ++i)
        ASSERT_TRUE(ann->client->send(operation::kRaiseEvent,
                                      {{param::kCode, Value(std::uint8_t{50})},
                                       {param::kData, Value(i)}}));

    // The seat counts as a player at the master, wherever the game is.
    const auto asker = master_client(*d, "asker");
    ASSERT_TRUE(asker);
    std::optional<ser::OperationResponseMessage> stats;
    EXPECT_TRUE(eventually(
        [&] {
            stats = asker->call(operation::kLobbyStatistics);
            const auto* players =
                stats ? stats->parameters.find_parameter(param::kPeerCount)
                            .get_if<std::vector<std::int32_t>>()
                      : nullptr;
            return players != nullptr && !players->empty() && players->front() == 2;
        },
        kPatience))
        << (stats ? text_of(stats->parameters) : describe(stats));
    asker->disconnect();

    const std::string token = name_server_token(*d, kV16, "bob");
    ASSERT_FALSE(token.empty());
    const auto ticket =
        master_ticket(*d, kV16, token, operation::kJoinGame,
                      {{param::kGameId, Value(room)},
                       {param::kCreateIfNotExists, Value(join_mode::kRejoinOnly)}});
    ASSERT_TRUE(ticket);
    const auto back = enter_game(*d, kV16, *ticket, operation::kJoinGame,
                                 {{param::kCreateIfNotExists, Value(join_mode::kRejoinOnly)}});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->actor, bob_number);
    const auto join = ann->client->wait_event(event_code::kJoin);
    ASSERT_TRUE(join);
    EXPECT_EQ(join->parameters.find_parameter(param::kActorNo), Value(bob_number));
    ASSERT_TRUE(back->client->wait_event(event_code::kJoin));
    for (std::int32_t i = 1; i <= 2; ++i) {
        const auto missed = back->client->next_event();
        ASSERT_TRUE(missed) << "missed event " << i;
        EXPECT_EQ(missed->code, 50);
        EXPECT_EQ(missed->parameters.find_parameter(param::kData), Value(i));
    }
}

INSTANTIATE_TEST_SUITE_P(Topologies, TopologyRejoin, kEveryTopology, topology_test_name);

}  // namespace
}  // namespace tarko::e2e
