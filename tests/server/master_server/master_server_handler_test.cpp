// Master-server operations in process: which game each way in chooses, what
// it reserves, and how lobby subscriptions and pending changes live and end.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/server/master_server/master_server_handler_harness.hpp"

namespace server::testing {
namespace {

using tarko::ser::Hashtable;
using tarko::ser::HashtablePtr;
using tarko::ser::ParameterMap;
using tarko::ser::Value;

// Parameters carry tables by shared pointer; this builds the nested property tables used as values
// below.
HashtablePtr table(std::initializer_list<std::pair<const Value, Value>> entries) {
    return std::make_shared<Hashtable>(entries);
}

// Each test sends operations by number through MasterHarness::run() and then reads the client's
// record, the application's games or the lobby's listeners. As used here, 225 joins a random game,
// 226 joins by id, 227 creates, 229 joins a lobby and 228 leaves it. Among the parameters, 255 is
// the game id, 213 and 212 are the lobby's name and type, 215 is the join mode, 223 the fill mode,
// 245 an SQL filter and 248 the expected properties.
class MasterOperationsTest : public ::testing::Test {
protected:
    MasterOperationsTest()
        : app(world.app()), lobby(app->get_lobby("", 0)), sql(app->get_lobby("sql", 2)) {}

    // A game opened on a game server.
    std::shared_ptr<Game> open_game(Lobby& in, const std::string& id, std::size_t players = 0) {
        auto game = in.create_game(id, "10.0.0.7:5056", false).game;
        // Creating a game merely reserves its id; this flag marks it as opened, and a join by id
        // is refused without it.
        game->exists = true;
        game->remote_player_count = static_cast<std::uint8_t>(players);
        // The application's map holds weak pointers, so a game that nobody owns disappears. This
        // list keeps it for the length of the test.
        games.push_back(game);
        return game;
    }

    MasterHarness world;
    std::shared_ptr<App> app;
    std::shared_ptr<Lobby> lobby;
    std::shared_ptr<Lobby> sql;
    std::vector<std::shared_ptr<Game>> games;
};

TEST_F(MasterOperationsTest, JoinRandomByExpectedProperties) {
    open_game(*lobby, "dust")->custom_properties[Value("map")] = Value("dust");
    auto ice = open_game(*lobby, "ice", 2);
    ice->custom_properties[Value("map")] = Value("ice");
    ice->max_players = 8;  // room for every reservation the cases below make
    open_game(*lobby, "ice-but-closed", 3)->custom_properties[Value("map")] = Value("ice");
    games.back()->is_open = false;

    const struct {
        std::string name;
        ParameterMap parameters;
        std::string headed_to;  // empty: refused
    } cases[] = {
        {"fullest", {}, "ice"},
        {"emptiest", {{param::kPosition, Value(std::uint8_t{1})}}, "dust"},
        {"custom property",
         {{param::kGameProperties, Value(table({{Value("map"), Value("ice")}}))}},
         "ice"},
        {"max players as byte",
         {{param::kGameProperties,
           Value(table({{Value(game_keys::kMaxPlayers), Value(std::uint8_t{8})}}))}},
         "ice"},
        {"max players as int32",
         {{param::kGameProperties,
           Value(table({{Value(game_keys::kMaxPlayers), Value(std::int32_t{8})}}))}},
         ""},
        {"absent property",
         {{param::kGameProperties, Value(table({{Value("mode"), Value("ffa")}}))}},
         ""},
    };
    for (const auto& c : cases) {
        auto& client = world.client("u-" + c.name);
        MasterHarness::run(client, operation::kJoinRandomGame, c.parameters);
        EXPECT_EQ(MasterHarness::headed_to(client), c.headed_to) << c.name;
        if (!c.headed_to.empty()) {
            EXPECT_TRUE(app->games.at(c.headed_to).lock()->expected_users.contains("u-" + c.name));
            EXPECT_EQ(client.peer->persistent->pending_game, nullptr) << c.name;
        }
    }
}

TEST_F(MasterOperationsTest, JoinRandomCreatesOnlyWhenAsked) {
    auto& client = world.client("creator");
    MasterHarness::run(client, operation::kJoinRandomGame, {{param::kGameId, Value("fresh")}});
    EXPECT_EQ(MasterHarness::headed_to(client), "");
    EXPECT_FALSE(app->games.contains("fresh"));

    MasterHarness::run(
        client, operation::kJoinRandomGame,
        {{param::kCreateIfNotExists, Value(std::uint8_t{1})}, {param::kGameId, Value("fresh")}});
    ASSERT_EQ(MasterHarness::headed_to(client), "fresh");
    const auto& record = *client.peer->persistent;
    ASSERT_NE(record.pending_game, nullptr);
    EXPECT_EQ(record.pending_game->id, "fresh");
    EXPECT_EQ(record.location.address, "10.0.0.7:5056");
    EXPECT_TRUE(record.pending_game->expected_users.contains("creator"));

    // Without an id the game is named after the user.
    auto& other = world.client("other");
    MasterHarness::run(other, operation::kJoinRandomGame,
                       {{param::kCreateIfNotExists, Value(std::uint8_t{1})}});
    EXPECT_TRUE(std::regex_match(MasterHarness::headed_to(other), std::regex("other#[0-9]{4}")));
}

TEST_F(MasterOperationsTest, JoinRandomInAnSqlLobbyFallsBackAndSkipsClosedGames) {
    open_game(*sql, "closed-gold")->custom_properties[Value("C0")] = Value("gold");
    games.back()->is_open = false;
    open_game(*sql, "silver")->custom_properties[Value("C0")] = Value("silver");
    open_game(*sql, "gold")->custom_properties[Value("C0")] = Value("Gold");

    const struct {
        std::string filter;
        std::string headed_to;
    } cases[] = {
        {"C0 = 'gold'", "gold"},
        {"C0 = 'copper'; C0 = 'silver'", "silver"},
        {"C0 = 'copper'", ""},
        {"C0 = 'x' UNION SELECT 1", ""},
        {"C0 = 1 OR randomblob(1000000000) > 0", ""},
        {"a;b;c;d", ""},
    };
    for (const auto& c : cases) {
        auto& client = world.client("u");
        MasterHarness::run(client, operation::kJoinRandomGame,
                           {{param::kLobbyType, Value(std::uint8_t{2})},
                            {param::kLobbyName, Value("sql")},
                            {param::kData, Value(c.filter)}});
        EXPECT_EQ(MasterHarness::headed_to(client), c.headed_to) << c.filter;
    }
}

TEST_F(MasterOperationsTest, JoinByIdAdmitsOnlyOpenedGamesWithRoom) {
    open_game(*lobby, "open");
    open_game(*lobby, "full", 2)->max_players = 2;
    lobby->create_game("unopened", "10.0.0.7:5056", false);  // released at once
    auto unopened = lobby->create_game("reserved", "10.0.0.7:5056", false).game;

    const struct {
        std::string id;
        std::uint8_t join_mode;
        std::string headed_to;
    } cases[] = {
        {"open", 0, "open"}, {"full", 0, ""},    {"reserved", 0, ""},
        {"reserved", 1, ""}, {"missing", 0, ""}, {"missing", 1, "missing"},
    };
    for (const auto& c : cases) {
        auto& client = world.client("u");
        MasterHarness::run(
            client, operation::kJoinGame,
            {{param::kGameId, Value(c.id)}, {param::kCreateIfNotExists, Value(c.join_mode)}});
        EXPECT_EQ(MasterHarness::headed_to(client), c.headed_to) << c.id << " " << +c.join_mode;
    }
    EXPECT_FALSE(app->games.contains("unopened"));
}

TEST_F(MasterOperationsTest, CreatingAgainReleasesTheEarlierReservation) {
    auto& client = world.client("maker");
    MasterHarness::run(client, operation::kCreateGame, {{param::kGameId, Value("first")}});
    ASSERT_EQ(MasterHarness::headed_to(client), "first");
    const std::weak_ptr<Game> first = app->games.at("first");
    EXPECT_FALSE(first.expired());
    EXPECT_TRUE(first.lock()->expected_users.empty());  // the creator is not expected

    MasterHarness::run(client, operation::kCreateGame, {{param::kGameId, Value("second")}});
    EXPECT_EQ(MasterHarness::headed_to(client), "second");
    EXPECT_TRUE(first.expired());

    // The id is taken across lobbies of the application.
    auto& rival = world.client("rival");
    MasterHarness::run(
        rival, operation::kCreateGame,
        {{param::kGameId, Value("second")}, {param::kLobbyName, Value("elsewhere")}});
    EXPECT_EQ(MasterHarness::headed_to(rival), "");
}

TEST_F(MasterOperationsTest, PendingChangesAreCappedButRemovalsAreKept) {
    auto& listener = world.client("listener");
    MasterHarness::run(listener, operation::kJoinLobby);
    ASSERT_TRUE(listener.joined());
    std::vector<std::shared_ptr<Game>> made;
    for (int i = 0; i < 600; ++i)
        made.push_back(lobby->create_game(fmt::format("g{}", i), "", false).game);
    EXPECT_EQ(listener.pending_changes().size(), MasterServerHandler::kMaxPendingChanges);
    made.resize(500);  // 100 games deleted
    EXPECT_EQ(listener.pending_changes().size(), 600U);

    // The update goes out only once more than 5000 ms passed.
    world.clock.advance(std::chrono::milliseconds(5000));
    listener.slow_update();
    EXPECT_EQ(listener.pending_changes().size(), 600U);
    world.clock.advance(std::chrono::milliseconds(1));
    listener.slow_update();
    EXPECT_TRUE(listener.pending_changes().empty());
}

TEST_F(MasterOperationsTest, SubscriptionsEndWithLeavingReplacingAndTheHandler) {
    auto& client = world.client("c");
    MasterHarness::run(client, operation::kJoinLobby);
    MasterHarness::run(client, operation::kJoinLobby);
    EXPECT_EQ(lobby->listeners.size(), 1U);

    lobby->create_game("noted", "", false);
    EXPECT_FALSE(client.pending_changes().empty());
    MasterHarness::run(client, operation::kJoinLobby, {{param::kLobbyName, Value("other")}});
    EXPECT_EQ(client.joined_lobby()->name, "other");
    EXPECT_TRUE(lobby->listeners.empty());
    EXPECT_TRUE(client.pending_changes().empty());  // changes of the lobby left

    MasterHarness::run(client, operation::kLeaveLobby);
    EXPECT_FALSE(client.joined());

    // Only lobbies of type 0 report changes.
    MasterHarness::run(
        client, operation::kJoinLobby,
        {{param::kLobbyName, Value("typed")}, {param::kLobbyType, Value(std::uint8_t{3})}});
    EXPECT_TRUE(client.joined());
    EXPECT_TRUE(client.joined_lobby()->listeners.empty());

    // An empty name means the joined lobby; the default one needs leaving first.
    MasterHarness::run(client, operation::kJoinLobby);
    EXPECT_EQ(client.joined_lobby()->name, "typed");
    MasterHarness::run(client, operation::kLeaveLobby);
    MasterHarness::run(client, operation::kJoinLobby);
    ASSERT_EQ(lobby->listeners.size(), 1U);
    world.manager.remove_handler(&client);
    EXPECT_TRUE(lobby->listeners.empty());
    // A game announced afterwards reaches no handler.
    EXPECT_TRUE(lobby->create_game("after", "", false).ok());
}

TEST_F(MasterOperationsTest, AnEmptyLobbyNameMeansTheJoinedLobby) {
    auto& client = world.client("c");
    MasterHarness::run(
        client, operation::kJoinLobby,
        {{param::kLobbyName, Value("sql")}, {param::kLobbyType, Value(std::uint8_t{2})}});
    open_game(*sql, "row")->custom_properties[Value("C0")] = Value("a");
    MasterHarness::run(client, operation::kJoinRandomGame, {{param::kData, Value("C0 = 'a'")}});
    EXPECT_EQ(MasterHarness::headed_to(client), "row");
}

}  // namespace
}  // namespace server::testing
