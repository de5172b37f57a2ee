// SQL lobbies over the real world: a type-2 lobby owns its query database,
// which reads the lobby's live games (and only those) as they are at the
// moment of the query.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::ser::Value;

// Runs filter strings through a SQL lobby's query and compares the game ids that come back. The
// fixture fills one lobby with four games and a second lobby with a decoy, and query() turns an
// unexpected refusal into a test failure. Properties are written straight into the game objects,
// with no call that tells the lobby, so the results show that a query reads the live objects. The
// shared pointers in the games vector keep the fixture's games alive, and erasing one takes that
// game out of later results.
class SqlLobbyTest : public ::testing::Test {
protected:
    SqlLobbyTest() : app(world.app()), lobby(app->get_lobby("sql", kSqlLobbyType)) {
        add("gold", {{"C0", Value("Gold")}, {"C1", Value(std::int32_t{7})}});
        add("nine", {{"C0", Value("silver")}, {"C1", Value("9")}});
        add("ten", {{"C1", Value("10")}, {"C2", Value(true)}});
        // An array has no SQL counterpart here and reads as NULL, which is why the IS NULL case
        // below lists this game beside "ten", which has no C0 at all.
        add("array", {{"C0", Value(std::vector<std::int32_t>{1, 2})}});
        // Same properties, other lobby of the same application.
        other = app->get_lobby("other", kSqlLobbyType)->create_game("elsewhere", "", false).game;
        other->custom_properties[Value("C0")] = Value("Gold");
    }

    // The order of the add() calls matters: the expected lists name the ids in the order the games
    // were made.
    void add(const std::string& id, std::vector<std::pair<std::string, Value>> properties) {
        auto game = lobby->create_game(id, "", false).game;
        for (auto& [key, value] : properties)
            game->custom_properties[Value(key)] = std::move(value);
        games.push_back(std::move(game));
    }

    // A refused filter fails the test without stopping it and yields an empty list, so the
    // remaining rows of a table still run.
    std::vector<std::string> query(const std::string& filter) {
        auto ids = lobby->sql_query(filter);
        EXPECT_TRUE(ids) << filter << ": " << (ids ? "" : ids.error().message);
        return ids ? *ids : std::vector<std::string>{};
    }

    // The constructor's initializers run in declaration order, so world must come before app and
    // app before lobby. Destruction runs backwards and releases the games before the lobby and the
    // manager.
    WorldHarness world;
    std::shared_ptr<App> app;
    std::shared_ptr<Lobby> lobby;
    std::vector<std::shared_ptr<Game>> games;
    std::shared_ptr<Game> other;
};

TEST_F(SqlLobbyTest, FiltersReadTheGamesOfThisLobbyOnly) {
    using Ids = std::vector<std::string>;
    // The rows also fix how values compare. 'gold' finds "Gold", so equality ignores case, and
    // true equals 1. For C1 > 5 the integer 7 and the text "9" pass, while "10" fails because '1'
    // sorts before '5'. In the row with two queries the first finds nothing and the second
    // supplies "ten".
    const struct {
        std::string filter;
        Ids expected;
    } cases[] = {
        {"C0 = 'gold'", {"gold"}},
        {"C1 > 5", {"gold", "nine"}},  // "10" is compared as text
        {"C2 = 1", {"ten"}},
        {"C0 IS NULL", {"ten", "array"}},
        {"C0 = 'x'; C1 = '10'", {"ten"}},
        {"C0 = 'nothing'", {}},
        {"__id = 'nine'", {"nine"}},
        {"__id = 'elsewhere'", {}},
        {"C0 LIKE 'S%'", {"nine"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(query(c.filter), c.expected) << c.filter;
}

TEST_F(SqlLobbyTest, QueriesSeeGamesAsTheyAreNow) {
    games[0]->custom_properties[Value("C0")] = Value("Copper");
    EXPECT_EQ(query("C0 = 'copper'"), std::vector<std::string>{"gold"});
    // This was the last reference, so the game is gone at once, and neither its property nor its
    // id can be found.
    games.erase(games.begin());
    EXPECT_TRUE(query("C0 = 'copper'").empty());
    EXPECT_TRUE(query("__id = 'gold'").empty());
    add("late", {{"C0", Value("copper")}});
    EXPECT_EQ(query("C0 = 'copper'"), std::vector<std::string>{"late"});
}

// Three semicolons make four queries, one over the limit. The keyword check does not look at
// quoting, so 'select' is refused even as a plain text value. Function calls get past that check
// and fail when the statement is prepared.
TEST_F(SqlLobbyTest, RefusalsCarryTheTextForTheClient) {
    const struct {
        std::string filter;
        std::string text_start;
    } cases[] = {
        {"a;b;c;d", "There may be no more than 3 SQL queries at a time"},
        {"C0 = 'select'", "SQL filter contains excluded keywords."},
        {"C0 = 1 OR random() > 0", "SQL preparation failed: "},
        {"C0 = 1 OR sqlite_version() > 0", "SQL preparation failed: "},
    };
    for (const auto& c : cases) {
        const auto ids = lobby->sql_query(c.filter);
        // This has to stop the test, because the next line reads the error, which exists only on a
        // refusal.
        ASSERT_FALSE(ids) << c.filter;
        EXPECT_TRUE(ids.error().message.starts_with(c.text_start))
            << c.filter << ": " << ids.error().message;
    }
}

TEST(SqlLobby, OnlyTypeTwoLobbiesHaveADatabase) {
    WorldHarness world;
    auto app = world.app();
    for (const std::uint8_t type : {0, 3}) {
        auto lobby = app->get_lobby("", type);
        EXPECT_FALSE(lobby->is_sql_lobby());
        // The filter itself is well formed, so the refusal can come from the lobby type alone.
        const auto ids = lobby->sql_query("C0 = 1");
        ASSERT_FALSE(ids);
        EXPECT_EQ(ids.error().message, "Lobby must be SQL lobby type");
    }
    EXPECT_TRUE(app->get_lobby("", kSqlLobbyType)->is_sql_lobby());
}

TEST(SqlLobby, TheDatabaseClosesWithItsLobby) {
    WorldHarness world;
    auto app = world.app();
    std::weak_ptr<Lobby> weak;
    {
        auto lobby = app->get_lobby("sql", kSqlLobbyType);
        auto game = lobby->create_game("g", "", false).game;
        game->custom_properties[Value("C0")] = Value("x");
        // Querying first makes sure the database has been used, so a reference it kept to the
        // lobby or the game would show up below.
        ASSERT_TRUE(lobby->sql_query("C0 = 'x'"));
        weak = lobby;
    }
    EXPECT_TRUE(weak.expired());
    // The app is still held here, so its tables must have lost their entries because the lobby and
    // the game ended, not because the app did.
    EXPECT_TRUE(app->lobbies.empty());
    EXPECT_TRUE(app->games.empty());
}

}  // namespace
}  // namespace server::testing
