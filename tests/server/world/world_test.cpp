// The world's rules: game creation codes, actor numbering, admission,
// matching, the master-client hand-over, property changes and lifetimes.

#include <gtest/gtest.h>

#include <vector>

#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::ser::Hashtable;
using tarko::ser::Value;

TEST(CreateGame, ReturnCodes) {
    WorldHarness world;
    auto app = world.app();
    app->settings.max_game_count = 2;
    auto lobby_a = app->get_lobby("a", 0);
    auto lobby_b = app->get_lobby("b", 0);

    EXPECT_EQ(lobby_a->create_game("", "", false).return_code, return_code::kGameDoesNotExist);
    EXPECT_EQ(lobby_a->create_game("", "", false).message, "Game id can't be empty");

    auto first = lobby_a->create_game("g1", "", false);
    ASSERT_TRUE(first.ok());
    // Game ids are unique per application, across lobbies.
    const auto duplicate = lobby_b->create_game("g1", "", false);
    EXPECT_EQ(duplicate.return_code, return_code::kGameIdExists);
    EXPECT_EQ(duplicate.message, "Game id already exists");
    EXPECT_EQ(lobby_b->create_game("g1", "", true).game, first.game);

    auto second = lobby_b->create_game("g2", "", false);
    ASSERT_TRUE(second.ok());
    const auto third = lobby_a->create_game("g3", "", false);
    EXPECT_EQ(third.return_code, return_code::kGameCountLimitReached);
    EXPECT_EQ(third.message, "Game count limit reached!");

    // A deleted game frees its id and its place under the limit.
    second.game.reset();
    EXPECT_TRUE(lobby_a->create_game("g2", "", false).ok());
}

TEST(CreateGame, ListenersHearOfNewAndRemovedGames) {
    WorldHarness world;
    auto lobby = world.app()->get_lobby("", 0);
    std::vector<std::string> heard;
    auto listener = lobby->add_listener(
        {[&](const std::shared_ptr<Game>& game) { heard.push_back("+" + game->id); },
         [&](Game& game) { heard.push_back("-" + game.id); }});
    auto game = lobby->create_game("g", "", false).game;
    // This drops the last reference, and the game's end is what makes the lobby report the
    // removal.
    game.reset();
    EXPECT_EQ(heard, (std::vector<std::string>{"+g", "-g"}));
    lobby->remove_listener(listener);
    // The result is discarded, so the game is made and destroyed within this line. A listener
    // still attached would have added both "+h" and "-h".
    lobby->create_game("h", "", false);
    EXPECT_EQ(heard.size(), 2U);
}

// Holds one game in an unnamed lobby, together with the peers that the tests turn into actors.
class ActorTest : public ::testing::Test {
protected:
    ActorTest() : game(world.app()->get_lobby("", 0)->create_game("g", "", false).game) {}

    // Makes a peer and does not enter it into the game; that takes make_actor(). The peers vector
    // keeps it alive, which matters when the result is passed on as a temporary, because the actor
    // would otherwise be dead at once.
    std::shared_ptr<Peer> join(const std::string& user) {
        auto client = WorldHarness::peer(user);
        peers.push_back(client);
        return client;
    }

    // Must stay the first member, since the game is made from it in the constructor and has to be
    // destroyed before it.
    WorldHarness world;
    std::shared_ptr<Game> game;
    std::vector<std::shared_ptr<Peer>> peers;
};

TEST_F(ActorTest, NumbersAreNotReusedUntilTheyWrap) {
    auto a = join("a");
    auto b = join("b");
    auto c = join("c");
    EXPECT_EQ(game->make_actor(a)->actor_id, 1);
    EXPECT_EQ(game->make_actor(b)->actor_id, 2);
    EXPECT_EQ(game->make_actor(c)->actor_id, 3);
    EXPECT_TRUE(game->remove_peer(*b));
    // Number 2 is free again at this point, but the search goes on from the last number given out,
    // 3, and yields 4.
    EXPECT_EQ(game->make_actor(join("d"))->actor_id, 4);

    // After 254 the search wraps to 1 and skips numbers in use (1 and 3).
    game->last_actor_number = 254;
    EXPECT_EQ(game->make_actor(join("e"))->actor_id, 2);
    // The search continues from 2, finds 3 and 4 taken by "c" and "d", and stops at 5.
    EXPECT_EQ(game->make_actor(join("f"))->actor_id, 5);
}

TEST_F(ActorTest, AFullGameHasNoNumberLeft) {
    for (int i = 1; i <= kMaxActorNumber; ++i)
        ASSERT_NE(game->make_actor(join("u" + std::to_string(i))), nullptr) << i;
    // With all numbers in use the search must end with a null pointer. It may neither loop on nor
    // hand out a number twice, and the list of actors stays as it was.
    EXPECT_EQ(game->make_actor(join("late")), nullptr);
    EXPECT_EQ(game->actors.size(), static_cast<std::size_t>(kMaxActorNumber));
}

// Peers from the harness come with a persistent record, which holds the user id. This one is built
// bare, and make_actor() must refuse it rather than read through the null record.
TEST_F(ActorTest, PeerWithoutRecordGetsNoActor) {
    auto anonymous = std::make_shared<Peer>();
    EXPECT_EQ(game->make_actor(anonymous), nullptr);
}

TEST_F(ActorTest, PublishedUserIdAndInterestGroupZero) {
    game->flags |= game_flags::kPublishUserId;
    const Actor* actor = game->make_actor(join("alice"));
    ASSERT_NE(actor, nullptr);
    EXPECT_EQ(actor->props.at(Value(actor_keys::kUserId)), Value("alice"));
    EXPECT_TRUE(actor->interest_groups.test(0));
}

TEST_F(ActorTest, MasterClientPassesToTheEarliestRemainingActor) {
    auto a = join("a");
    auto b = join("b");
    auto c = join("c");
    for (const auto& p : {a, b, c})
        game->make_actor(p);
    game->master_client_id = 1;
    game->remove_peer(*a);
    // "b" and "c" remain, with numbers 2 and 3, and the role goes to the one who joined first.
    EXPECT_EQ(game->master_client_id, 2);
    game->remove_peer(*c);  // not the master client
    EXPECT_EQ(game->master_client_id, 2);
    // Removing a peer that has no actor any more returns false and is otherwise harmless to call.
    EXPECT_FALSE(game->remove_peer(*c));
}

TEST_F(ActorTest, RemovalDropsDeadActorsAndTheLeaversCachedEvents) {
    auto a = join("a");
    auto b = join("b");
    game->make_actor(a);
    game->make_actor(b);
    game->event_cache.add(Event(10, 1), 10);
    game->event_cache.add(Event(11, 2), 10);
    peers.erase(peers.begin());  // keep only b's peer
    a.reset();                   // a's client is gone: its actor is dead
    EXPECT_TRUE(game->remove_peer(*b));
    EXPECT_TRUE(game->actors.empty());
    ASSERT_EQ(game->event_cache.size(), 1U);
    EXPECT_EQ(game->event_cache.front().sender, 1);
}

TEST_F(ActorTest, EmptyRoomLivesForItsTtl) {
    std::weak_ptr<Game> watched = game;
    // The time is set before the last actor leaves, because that departure starts the wait.
    game->empty_room_ttl = 5000;
    auto a = join("a");
    game->make_actor(a);
    game->remove_peer(*a);
    // From here on the test holds no owning reference, so the game survives only through the wait
    // for its empty room: it is there after 4000 ms and gone after 5500, with the limit at 5000.
    game.reset();
    world.pass(4000);
    EXPECT_FALSE(watched.expired());
    world.pass(1500);
    EXPECT_TRUE(watched.expired());
}

// One row of the admission table. The actors field is the number of players who join beforehand,
// as "player0", "player1" and so on, and return_code 0 means that joining_user is admitted.
struct AdmissionCase {
    const char* name;
    std::uint8_t max_players;
    std::uint32_t max_peers_per_game;
    int actors;
    std::vector<std::string> expected_users;
    std::string joining_user;
    bool exists;
    bool open;
    std::int16_t return_code;
};

class AdmissionTest : public ActorTest, public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(AdmissionTest, CanJoin) {
    const auto& c = GetParam();
    game->exists = c.exists;
    game->is_open = c.open;
    game->max_players = c.max_players;
    // This changes the app's settings after the game was made, so the limit must be read from the
    // app when can_join() is called.
    game->lobby->app->settings.max_peers_per_game = c.max_peers_per_game;
    for (int i = 0; i < c.actors; ++i)
        game->make_actor(join("player" + std::to_string(i)));
    game->expected_users.insert(c.expected_users.begin(), c.expected_users.end());
    EXPECT_EQ(game->can_join(c.joining_user).return_code, c.return_code);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, AdmissionTest,
    ::testing::Values(
        AdmissionCase{
            "NotOpenedYet", 0, 0, 0, {}, "x", false, true, return_code::kGameDoesNotExist},
        AdmissionCase{"Closed", 0, 0, 0, {}, "x", true, false, return_code::kGameClosed},
        AdmissionCase{"StrangerWhenAPlaceIsReserved",
                      4,
                      0,
                      3,
                      {"friend"},
                      "x",
                      true,
                      true,
                      return_code::kGameFull},
        AdmissionCase{"TheReservedUser", 4, 0, 3, {"friend"}, "friend", true, true, 0},
        AdmissionCase{
            "PerGameLimitOfTheApp", 10, 2, 2, {}, "x", true, true, return_code::kGameFull},
        AdmissionCase{"NoLimitWithMaxPlayersZero", 0, 2, 5, {}, "x", true, true, 0},
        AdmissionCase{
            "SameUserTwice", 0, 0, 2, {}, "player1", true, true, return_code::kGameAlreadyJoined}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// One row of the matching table: the properties asked for, whether the game has the flag that lets
// null stand for an absent property, and the expected answer.
struct MatchCase {
    const char* name;
    Hashtable expected;
    bool null_matches_absent;
    bool matches;
};

class MatchTest : public ActorTest, public ::testing::WithParamInterface<MatchCase> {};

TEST_P(MatchTest, Matches) {
    const auto& c = GetParam();
    // The rows are written against these two values, a maximum of 4 and the map "dune". The open
    // flag keeps the value the game was made with.
    game->max_players = 4;
    game->custom_properties[Value("map")] = Value("dune");
    if (c.null_matches_absent)
        game->flags |= game_flags::kDeleteNullProperties;
    EXPECT_EQ(game->matches(c.expected), c.matches);
}

// Keys are Values too, so the byte keys of built-in properties and the text keys of custom ones
// can share a table without colliding.
Hashtable table(std::initializer_list<std::pair<const Value, Value>> entries) {
    return Hashtable(entries);
}

INSTANTIATE_TEST_SUITE_P(
    Properties, MatchTest,
    ::testing::Values(
        MatchCase{"Empty", {}, false, true},
        MatchCase{"MaxPlayersAsByte",
                  table({{Value(game_keys::kMaxPlayers), Value(std::uint8_t{4})}}), false, true},
        MatchCase{"MaxPlayersAsInt32", table({{Value(game_keys::kMaxPlayers), Value(4)}}), false,
                  false},
        MatchCase{"OpenFlag", table({{Value(game_keys::kIsOpen), Value(true)}}), false, true},
        MatchCase{"CustomEqual", table({{Value("map"), Value("dune")}}), false, true},
        MatchCase{"CustomDifferent", table({{Value("map"), Value("arrakis")}}), false, false},
        MatchCase{"AbsentAsNull", table({{Value("mode"), Value()}}), false, false},
        MatchCase{"AbsentAsNullWithFlag", table({{Value("mode"), Value()}}), true, true}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(ActorTest, SetPropertiesRespectsTheAppAndTheListing) {
    int removed = 0;
    int changed = 0;
    auto listener = game->lobby->add_listener(
        {[&](const std::shared_ptr<Game>&) { ++changed; }, [&](Game&) { ++removed; }});
    game->lobby->app->settings.allow_change_master = false;
    EXPECT_TRUE(
        game->set_properties(table({{Value(game_keys::kMasterClientId), Value(7)},
                                    {Value("level"), Value(3)},
                                    {Value(game_keys::kEmptyRoomTtl), Value(std::uint8_t{1})}})));
    EXPECT_EQ(game->master_client_id, 1);
    EXPECT_EQ(game->custom_properties.at(Value("level")), Value(3));
    EXPECT_EQ(game->empty_room_ttl, 0);  // wrong type: ignored
    EXPECT_EQ(changed, 0);

    EXPECT_TRUE(game->set_properties(table({{Value(game_keys::kIsVisible), Value(false)}})));
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(
        game->set_properties(table({{Value(game_keys::kMaxPlayers), Value(std::uint8_t{8})}})));
    EXPECT_EQ(game->max_players, 8);
    EXPECT_EQ(changed, 0);  // hidden games are not announced
}

TEST(AppRegistry, OneAppPerIdAndVersionWhileReferenced) {
    WorldHarness world;
    auto a = world.app("demo");
    EXPECT_EQ(world.app("demo"), a);
    // This app is held only for the length of the comparison, so it is already gone when the
    // registry is checked for being empty.
    EXPECT_NE(App::get(world.manager, "demo", "2.0"), a);
    std::weak_ptr<App> watched = a;
    a.reset();
    EXPECT_TRUE(watched.expired());
    // The registry must not own its apps, and the end of an app has to take its entry out as well.
    EXPECT_TRUE(world.manager.world().apps.empty());
}

TEST(AppRegistry, MaxGamePeersBecomesThePerGameLimit) {
    for (const std::int32_t max_game_peers : {0, 8}) {
        auto config = quiet_config();
        // The value is set before the harness is built, since the manager takes its configuration
        // at construction. Both rows expect it unchanged in the app's settings, 0 included.
        config.max_game_peers = max_game_peers;
        WorldHarness world(config);
        EXPECT_EQ(world.app()->settings.max_peers_per_game,
                  static_cast<std::uint32_t>(max_game_peers));
    }
}

}  // namespace
}  // namespace server::testing
