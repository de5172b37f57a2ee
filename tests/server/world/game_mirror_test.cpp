// Games of other processes as their IPC records describe them: a first update
// makes the game through application and lobby and lists it, later updates
// carry the player count and the listed properties, a removal lets go, and
// records that do not fit are logged and dropped.

#include <gtest/gtest.h>

#include "server/protocol/wire_codes.hpp"
#include "server/world/game_mirror.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::ser::EventMessage;
using tarko::ser::Hashtable;
using tarko::ser::HashtablePtr;
using tarko::ser::Value;

constexpr Origin kOther = 7;

EventMessage mirror_record(std::uint8_t kind, const std::string& game_id,
                           const std::string& address = "127.0.0.1:5056") {
    EventMessage event;
    event.code = kind;
    event.parameters[param::kGameId] = Value(game_id);
    event.parameters[param::kAddress] = Value(address);
    event.parameters[param::kLobbyName] = Value(std::string("lobby"));
    event.parameters[param::kLobbyType] = Value(std::uint8_t{0});
    event.parameters[param::kApplicationId] = Value(std::string("demo"));
    event.parameters[param::kAppVersion] = Value(std::string("1.0"));
    return event;
}

EventMessage update(const std::string& game_id, std::uint8_t players, bool open = true) {
    auto event = mirror_record(kGameUpdateKind, game_id);
    auto table = std::make_shared<Hashtable>();
    (*table)[Value(game_keys::kPlayerCount)] = Value(players);
    (*table)[Value(game_keys::kIsOpen)] = Value(open);
    (*table)[Value(game_keys::kMaxPlayers)] = Value(std::uint8_t{4});
    event.parameters[param::kGameProperties] = Value(HashtablePtr(table));
    return event;
}

class GameMirrorTest : public ::testing::Test {
protected:
    GameMirrorTest() : world(quiet_config({hosted_elsewhere()})) {}

    // The server the records name, known by address but not bound here.
    static ServerConfig hosted_elsewhere() {
        auto config = server_config(ServerType::GameServer, 5056, "127.0.0.1:5056");
        config.served_elsewhere = true;
        return config;
    }

    std::shared_ptr<Lobby> lobby() { return world.app()->get_lobby("lobby", 0); }

    WorldHarness world;
};

TEST_F(GameMirrorTest, UpdatesMakeListAndChangeTheGame) {
    auto listed = lobby();
    std::vector<std::string> changes;
    auto listener = listed->add_listener(
        {[&](const std::shared_ptr<Game>& game) { changes.push_back(game->id); }, [](Game&) {}});

    apply_game_update(world.manager, update("room", 2), kOther);
    const auto& mirrored = world.manager.world().mirrored_games;
    ASSERT_EQ(mirrored.size(), 1U);
    const auto game = mirrored[0].game;
    EXPECT_EQ(mirrored[0].origin, kOther);
    EXPECT_EQ(game->lobby, listed);
    EXPECT_EQ(game->address, "127.0.0.1:5056");
    EXPECT_EQ(game->player_count(), 2U);
    EXPECT_TRUE(game->exists);
    EXPECT_EQ(game->max_players, 4);
    EXPECT_FALSE(changes.empty());

    changes.clear();
    apply_game_update(world.manager, update("room", 0, false), kOther);
    ASSERT_EQ(mirrored.size(), 1U);
    EXPECT_EQ(mirrored[0].game, game);
    EXPECT_EQ(game->player_count(), 0U);
    EXPECT_TRUE(game->exists) << "a count of 0 does not make an opened game unopened";
    EXPECT_FALSE(game->is_open);
    EXPECT_EQ(changes, std::vector<std::string>{"room"});

    apply_game_removed(world.manager, mirror_record(kGameRemovedKind, "other-room"));
    EXPECT_EQ(mirrored.size(), 1U);
    apply_game_removed(world.manager, mirror_record(kGameRemovedKind, "room"));
    EXPECT_TRUE(mirrored.empty());
    EXPECT_EQ(game.use_count(), 1) << "only the test holds it now";
    listed->remove_listener(listener);
}

// The master keeps a place for each player it sends to a game of another
// process; as that process reports them arriving, the oldest places go, so
// the game fills up to its maximum and no further.
TEST_F(GameMirrorTest, ArrivalsReportedByTheHostFreeTheOldestPlaces) {
    apply_game_update(world.manager, update("room", 1), kOther);  // the creator, of 4
    const auto game = world.manager.world().mirrored_games.at(0).game;
    for (const char* user : {"amy", "bob", "cid"}) {
        ASSERT_TRUE(game->can_join(user).ok()) << user;
        game->reserve_place(user);
    }
    EXPECT_EQ(game->can_join("dan").return_code, return_code::kGameFull);

    apply_game_update(world.manager, update("room", 2), kOther);  // amy arrived
    EXPECT_EQ(game->expected_users, (std::unordered_set<std::string>{"bob", "cid"}));
    EXPECT_EQ(game->can_join("dan").return_code, return_code::kGameFull);
    EXPECT_TRUE(game->can_join("bob").ok());  // its place is still kept

    apply_game_update(world.manager, update("room", 4), kOther);  // bob and cid arrived
    EXPECT_TRUE(game->expected_users.empty());
    EXPECT_EQ(game->can_join("dan").return_code, return_code::kGameFull);  // 4 of 4 now

    apply_game_update(world.manager, update("room", 3), kOther);  // one left
    EXPECT_TRUE(game->can_join("dan").ok());
}

TEST_F(GameMirrorTest, RecordsThatDoNotFitAreLoggedAndDropped) {
    LogCapture log;
    auto no_address = update("room", 1);
    no_address.parameters.erase(param::kAddress);
    const struct {
        const char* name;
        EventMessage message;
        const char* line;
    } rows[] = {
        {"no_address", no_address,
         "Failed to synchronize game via IPC: Unable to get matching address"},
        {"empty_game_id", update("", 1),
         "Failed to synchronize game via IPC: Unable to create matching game"},
    };
    for (const auto& row : rows) {
        log.clear();
        apply_game_update(world.manager, row.message, kOther);
        EXPECT_TRUE(log.contains(spdlog::level::err, row.line)) << row.name;
        EXPECT_TRUE(world.manager.world().mirrored_games.empty()) << row.name;
    }
}

TEST_F(GameMirrorTest, LostProcessTakesItsGamesOffTheListsAtOnce) {
    auto listed = lobby();
    int removed = 0;
    auto listener =
        listed->add_listener({[](const std::shared_ptr<Game>&) {}, [&](Game&) { ++removed; }});
    apply_game_update(world.manager, update("theirs", 3), kOther);
    apply_game_update(world.manager, update("kept", 1), kOther + 1);
    // A reservation keeps "theirs" alive past the loss; it must not stay
    // listed or joinable.
    const auto reserved = world.manager.world().mirrored_games[0].game;

    EXPECT_EQ(drop_mirrored_games_from(world.manager, kOther), 1U);
    EXPECT_EQ(removed, 1);
    ASSERT_EQ(world.manager.world().mirrored_games.size(), 1U);
    EXPECT_EQ(world.manager.world().mirrored_games[0].game->id, "kept");
    EXPECT_FALSE(reserved->is_visible);
    EXPECT_FALSE(reserved->exists);
    EXPECT_EQ(reserved->player_count(), 0U);
    listed->remove_listener(listener);
}

TEST_F(GameMirrorTest, AGameHostedHereIgnoresWhatOthersSayOfIt) {
    // Another process's master server made the game; this process's game
    // server opened it. Records of others about it, and their loss, leave the
    // room and its players as they are.
    auto played = lobby()->create_game("played", "127.0.0.1:5056", true).game;
    played->open({});
    auto player = WorldHarness::peer("ann");
    ASSERT_NE(played->make_actor(player), nullptr);
    apply_game_update(world.manager, update("spared", 1), kOther);
    apply_game_update(world.manager, update("gone", 1), kOther);

    EXPECT_FALSE(apply_game_update(world.manager, update("played", 0, false), kOther));
    EXPECT_TRUE(played->is_open);
    EXPECT_EQ(played->player_count(), 1U);
    EXPECT_EQ(drop_mirrored_games_from(world.manager, kOther,
                                       [](const Game& game) { return game.id == "spared"; }),
              1U);
    EXPECT_TRUE(played->is_visible);
    EXPECT_EQ(played->player_count(), 1U);
    ASSERT_EQ(world.manager.world().mirrored_games.size(), 1U);
    EXPECT_EQ(world.manager.world().mirrored_games[0].game->id, "spared");

    apply_game_removed(world.manager, mirror_record(kGameRemovedKind, "played"));
    EXPECT_TRUE(played->is_visible);
    EXPECT_TRUE(played->exists);
}

// The host's record carries all that matchmaking, joins and game lists read,
// so the copy in another process answers as the host would: custom
// properties listed or not, the lifetimes, flags, visibility and who sits
// there.
TEST_F(GameMirrorTest, ACopyAnswersAsItsHostWould) {
    WorldHarness host(quiet_config({hosted_elsewhere()}));
    auto hosted = host.app()->get_lobby("lobby", 0)->create_game("room", "127.0.0.1:5056", true).game;
    hosted->open({.player_ttl = 3000,
                  .empty_room_ttl = 9000,
                  .game_flags = game_flags::kCheckUserOnJoin | game_flags::kDeleteNullProperties,
                  .check_user_on_join = {},
                  .suppress_room_events = {},
                  .publish_user_id = {}});
    auto ann = WorldHarness::peer("ann");
    hosted->seat(*hosted->make_actor(ann));
    Hashtable changes{{Value(std::string("C0")), Value(std::string("y"))},
                      {Value(std::string("hidden")), Value(std::int32_t{7})},
                      {Value(game_keys::kLobbyPropertyNames), Value(std::vector<std::string>{"C0"})},
                      {Value(game_keys::kMaxPlayers), Value(std::uint8_t{4})}};
    ASSERT_TRUE(hosted->set_properties(changes));

    apply_game_update(world.manager, hosted->update_record(), kOther);
    ASSERT_EQ(world.manager.world().mirrored_games.size(), 1U);
    const auto copy = world.manager.world().mirrored_games[0].game;
    EXPECT_EQ(*copy->lobby_properties(), *hosted->lobby_properties());
    EXPECT_EQ(*copy->properties(false), *hosted->properties(false));
    const struct {
        const char* name;
        Hashtable expected;
        bool matches;
    } rows[] = {
        {"listed custom", {{Value(std::string("C0")), Value(std::string("y"))}}, true},
        {"unlisted custom", {{Value(std::string("hidden")), Value(std::int32_t{7})}}, true},
        {"player ttl", {{Value(game_keys::kPlayerTtl), Value(std::int32_t{3000})}}, true},
        {"empty room ttl", {{Value(game_keys::kEmptyRoomTtl), Value(std::int32_t{9000})}}, true},
        {"absent, expected null (flag 0x10)", {{Value(std::string("none")), Value()}}, true},
        {"other value", {{Value(std::string("C0")), Value(std::string("z"))}}, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(copy->matches(row.expected), row.matches) << row.name;
        EXPECT_EQ(hosted->matches(row.expected), row.matches) << row.name;
    }
    EXPECT_EQ(copy->can_join("ann").return_code, return_code::kGameAlreadyJoined);
    EXPECT_TRUE(copy->can_join("bob").ok());

    // A change of a listed property reaches the copy and its listeners; a
    // hidden game leaves them.
    auto listed = lobby();
    std::vector<std::string> changed;
    int removed = 0;
    auto listener = listed->add_listener(
        {[&](const std::shared_ptr<Game>& game) { changed.push_back(game->id); },
         [&](Game&) { ++removed; }});
    ASSERT_TRUE(hosted->set_properties({{Value(std::string("C0")), Value(std::string("z"))}}));
    apply_game_update(world.manager, hosted->update_record(), kOther);
    EXPECT_EQ(changed, std::vector<std::string>{"room"});
    EXPECT_TRUE(copy->matches({{Value(std::string("C0")), Value(std::string("z"))}}));
    ASSERT_TRUE(hosted->set_properties({{Value(game_keys::kIsVisible), Value(false)}}));
    apply_game_update(world.manager, hosted->update_record(), kOther);
    EXPECT_EQ(removed, 1);
    EXPECT_FALSE(copy->is_visible);
    listed->remove_listener(listener);
}

}  // namespace
}  // namespace server::testing
