/*
 * Runs SQL filters against fake lobbies and compares each result, a list of ids or an error text,
 * with the one expected. A test keeps one SqlLobbyDatabase, which reads the games from the lobby
 * at query time, so the lobby can change between queries. The first tests cover matching,
 * collation and the direct lookup by id; the later ones cover filters that try to leave the
 * wrapping statement or cost too much, and the size of the step budget.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "storage/sql_lobby_database.hpp"
#include "tests/storage/sql_lobby_fakes.hpp"

namespace server {
namespace {

using tarko::ser::Value;
using testing::FakeApp;
using testing::FakeLobby;

using Ids = std::vector<std::string>;
// What a query gives: the ids in order, or the error text.
using Outcome = std::variant<Ids, std::string>;

// Checks the cap on each answered query, so the callers need to compare only ids or text.
Outcome run(SqlLobbyDatabase& database, std::string_view filter) {
    auto result = database.sql_query(filter);
    if (!result)
        return result.error().message;
    EXPECT_LE(result->size(), SqlLobbyDatabase::kMaxIdsPerPiece);
    return *result;
}

std::string describe(const Outcome& outcome) {
    if (const auto* error = std::get_if<std::string>(&outcome))
        return "error \"" + *error + "\"";
    std::string text = "ids {";
    for (const std::string& id : std::get<Ids>(outcome))
        text += " " + id;
    return text + " }";
}

// Four live games of different property shapes, one entry whose game is
// gone, and a game of another lobby of the same application.
class SqlLobbyQueryTest : public ::testing::Test {
protected:
    // Both lobbies share app_, so omega is in the application's id map without being in lobby_.
    // Games are listed in the order they are added, which is also the order the expected ids
    // follow. C1 holds integers in alpha and delta but strings in beta and gamma, to bring out how
    // the two compare.
    SqlLobbyQueryTest() : lobby_(app_), other_lobby_(app_) {
        lobby_.add("alpha")
            .set("C0", Value("gold"))
            .set("C1", std::int32_t{7})
            .set("C2", true)
            .set("C4", std::int64_t{5'000'000'000})
            .set("C5", std::uint8_t{3});
        lobby_.add("beta")
            .set("C0", Value("silver"))
            .set("C1", Value("9"))
            .set("C2", false)
            .set("C3", std::int16_t{-4});
        lobby_.add("ghost").set("C0", Value("gold"));
        lobby_.add("gamma")
            .set("C0", std::vector<std::string>{"gold"})
            .set("C1", Value("10"))
            .set("C2", 1.0)
            .set("C3", std::int32_t{12});
        lobby_.add("delta")
            .set("C0", Value("GOLD rush"))
            .set("C1", std::int32_t{5})
            .set("C3", Value("abc"));
        lobby_.drop("ghost");
        other_lobby_.add("omega").set("C0", Value("gold"));
    }

    // The order of these members matters: each lobby keeps a reference to app_, and database_ is
    // built from lobby_, so they must come after what they refer to and are destroyed before it.
    FakeApp app_;
    FakeLobby lobby_;
    FakeLobby other_lobby_;
    SqlLobbyDatabase database_{lobby_};
};

TEST_F(SqlLobbyQueryTest, FiltersSelectTheMatchingGames) {
    struct Row {
        std::string filter;
        Outcome expected;
    };
    // Text compares without regard to case in C0 = 'Gold' but exactly under GLOB and in a plain
    // __id equality. Gamma's array in C0 and its double 1.0 in C2 read as NULL, and NULL satisfies
    // neither = nor <>. In C1 < 5.5, gamma's "10" sorts before "5.5" as text and delta's 5 is
    // smaller as a number, while alpha's 7 and beta's "9" are not.
    const std::vector<Row> rows = {
        {"C0 = 'Gold'", Ids{"alpha"}},
        {"C1 > 5", Ids{"alpha", "beta"}},  // int 7 numerically, string "9" textually
        {"C1 < 5", Ids{"gamma"}},          // string "10" sorts before "5"
        {"C2 = 1", Ids{"alpha"}},
        {"C3 < 0", Ids{"beta"}},
        {"C4 > 4999999999", Ids{"alpha"}},
        {"C5 = 3", Ids{"alpha"}},
        {"C1 >= 7 AND C1 <= 7", Ids{"alpha"}},
        {"C1 < 5.5", Ids{"gamma", "delta"}},
        {"C1 = 7.0", Ids{"alpha"}},
        {"C0 LIKE 'GOLD%'", Ids{"alpha", "delta"}},
        {"C0 LIKE 'g_ld'", Ids{"alpha"}},
        {"C1 LIKE '7%'", Ids{"alpha"}},
        {"C1 LIKE '1%' ESCAPE '!'", Ids{"gamma"}},
        {"C0 GLOB 'g*'", Ids{"alpha"}},
        {"C0 = 'nothing'", Ids{}},
        {"C0 = NULL", Ids{}},
        {"C9 = 1", Ids{}},
        {"C3 IS NULL", Ids{"alpha"}},
        {"C0 IS NULL", Ids{"gamma"}},  // an array reads as NULL
        {"C2 IS NULL", Ids{"gamma", "delta"}},
        {"C0 <> 'gold'", Ids{"beta", "delta"}},
        {"C0 IN ('GOLD', 'silver')", Ids{"alpha", "beta"}},
        {"__id IN ('delta', 'alpha', 'omega')", Ids{"alpha", "delta"}},
        {"__id = 'beta'", Ids{"beta"}},
        {"__id = 'omega'", Ids{}},  // another lobby's game
        {"__id = 'ghost'", Ids{}},
        {"__id = 'BETA'", Ids{}},
        {"__id = NULL", Ids{}},
        {"__id = 'beta' AND C0 = 'gold'", Ids{}},
        {"__id = 'alpha' AND __id = 'beta'", Ids{}},
        {"__id = 'alpha' AND __id LIKE 'AL%'", Ids{"alpha"}},
        {"length(C0) = 4 AND upper(C0) = 'GOLD'", Ids{"alpha"}},
        {"ifnull(C3, 'none') = 'none'", Ids{"alpha"}},
        {"abs(C3) = 4", Ids{"beta"}},
        {"coalesce(C9, C0) = 'silver'", Ids{"beta"}},
        {"lower(C0) GLOB 'gold *'", Ids{"delta"}},
        // Fallbacks run only while nothing matched.
        {"C0 = 'x'; C0 = 'silver'", Ids{"beta"}},
        {"C0 = 'silver'; C0 = 'gold'", Ids{"beta"}},
        {"C0 = 'x';C0 = 'y';C0 = 'gold';", Ids{"alpha"}},
        {";C0 = 'gold'", Ids{"alpha"}},
        {"", Ids{}},
        {";", Ids{}},
        {";;;", Ids{}},
        {"a;b;c;d", std::string("There may be no more than 3 SQL queries at a time")},
        {";;;;", std::string("There may be no more than 3 SQL queries at a time")},
        {"C0 = 'select'", std::string("SQL filter contains excluded keywords.")},
        {"C0 = 'selected'", Ids{}},
        {"C0 = 'x'; C0 = 'gold' UNION", std::string("SQL filter contains excluded keywords.")},
        {"C0 = 1 OR random() > 0",
         std::string("SQL preparation failed: not authorized to use function: random")},
        {"C0 =", std::string("SQL preparation failed: near \")\": syntax error")},
        {"C0 = 'gold'; C0 =", Ids{"alpha"}},  // a fallback that is never prepared
        {"C0 = 'x'; C0 =", std::string("SQL preparation failed: near \")\": syntax error")},
        {"nope = 1", std::string("SQL preparation failed: no such column: nope")},
    };
    // The first piece that matches anything ends the query, so a later piece with a syntax error
    // goes unnoticed after C0 = 'gold' but is reported after C0 = 'x'. An empty piece matches
    // nothing and moves on to the next. The error near ")" comes from the parenthesis that is put
    // after the filter.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.filter);
        const Outcome outcome = run(database_, row.filter);
        EXPECT_EQ(outcome, row.expected) << describe(outcome);
    }
}

TEST(SqlLobbyCollation, AnExplicitCollationIsHonoured) {
    FakeApp app;
    FakeLobby lobby(app);
    lobby.add("upper").set("C0", Value("Zinc"));
    lobby.add("lower").set("C0", Value("zinc"));
    SqlLobbyDatabase database(lobby);
    struct Row {
        const char* filter;
        Ids ids;
    };
    // Without a collation both spellings match. Under BINARY the byte values count: Z is 90 and a
    // is 97, so Zinc sorts before a and zinc does not. For __id it works the other way, as NOCASE
    // loosens a comparison that is otherwise exact.
    const Row rows[] = {
        {"C0 = 'ZINC'", {"upper", "lower"}},          {"C0 = 'zinc' COLLATE BINARY", {"lower"}},
        {"C0 < 'a' COLLATE BINARY", {"upper"}},       {"C0 GLOB 'Z*'", {"upper"}},
        {"__id = 'UPPER' COLLATE NOCASE", {"upper"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.filter);
        EXPECT_EQ(run(database, row.filter), Outcome(row.ids));
    }
}

TEST_F(SqlLobbyQueryTest, IdEqualityLooksUpInsteadOfScanning) {
    lobby_.scans = 0;
    lobby_.lookups = 0;
    EXPECT_EQ(run(database_, "__id = 'beta' AND C1 > 1"), Outcome(Ids{"beta"}));
    EXPECT_EQ(lobby_.scans, 0);
    // The equality on __id is answered by one find_live_game call, and C1 > 1 is then tested on
    // that game alone.
    EXPECT_EQ(lobby_.lookups, 1);

    EXPECT_EQ(run(database_, "C0 = 'gold'"), Outcome(Ids{"alpha"}));
    EXPECT_EQ(lobby_.scans, 1);
}

TEST_F(SqlLobbyQueryTest, EveryScanSeesTheGamesAsTheyAreNow) {
    // The same database answers all three queries, so a copy of the games kept from an earlier one
    // would give a wrong result here.
    EXPECT_EQ(run(database_, "C0 = 'bronze'"), Outcome(Ids{}));
    lobby_.add("epsilon").set("C0", Value("bronze"));
    EXPECT_EQ(run(database_, "C0 = 'bronze'"), Outcome(Ids{"epsilon"}));
    lobby_.drop("epsilon");
    EXPECT_EQ(run(database_, "C0 = 'bronze'"), Outcome(Ids{}));
}

// A lobby large enough for the row cap, with a game whose text nearly fills
// the length limit and one whose text is past it.
class SqlLobbyHostileTest : public ::testing::Test {
protected:
    SqlLobbyHostileTest() : lobby_(app_) {
        for (int i = 0; i < 200; ++i)
            lobby_.add("g" + std::to_string(i)).set("C0", Value("g" + std::to_string(i)));
        // Enough long texts that matching them costs more than the lobby's
        // LIKE allowance.
        for (int i = 0; i < 4; ++i)
            lobby_.add("long" + std::to_string(i)).set("C1", Value(std::string(4000, 'a')));
        // The limit lies between the two lengths: 4000 characters are readable, 5000 read as NULL.
        // Joining 200 more to a 4000-character text already passes it, as the length(C1 || ...)
        // case shows.
        lobby_.add("too-long").set("C1", Value(std::string(5000, 'a')));
    }

    FakeApp app_;
    FakeLobby lobby_;
    SqlLobbyDatabase database_{lobby_};
};

std::string repeat(std::string_view unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// count is the number of arguments: the first is written before the loop, so 2 gives
// coalesce(C7,C7) = 1. No game here sets C7, so every argument is read before the row is rejected.
std::string coalesce_of_missing_columns(std::size_t count) {
    std::string text = "coalesce(C7";
    for (std::size_t i = 1; i < count; ++i)
        text += ",C7";
    return text + ") = 1";
}

TEST_F(SqlLobbyHostileTest, HostileFiltersAreRefusedOrBounded) {
    // Bounded: the query answers, with no more ids than the cap.
    const Outcome bounded = Ids{};
    struct Row {
        std::string name;
        std::string filter;
        Outcome expected;  // `bounded` for "answers within the cap"
    };
    const std::string not_authorized = "SQL preparation failed: not authorized";
    // Preparation succeeds for these filters; they are stopped while running, once they have used
    // up what they may spend.
    const std::string interrupted = "SQL execution failed: interrupted";
    // The filter is placed in parentheses, so 1) closes them and -- comments out what follows,
    // LIMIT included; the cap then has to hold without the SQL's help. The NUL row gives its
    // length, 2 + 1 + 7 = 10, to keep the bytes after the NUL. The LIKE patterns are 66 and 64
    // characters long, on either side of the limit. A costly pattern is also 64 long and ends in
    // b, which the texts of 4000 a's never hold, so from each start up to 62 characters are
    // compared in vain.
    const std::vector<Row> rows = {
        {"attach", "1); ATTACH DATABASE 'x' AS y",
         std::string("SQL preparation failed: near \")\": syntax error")},
        {"attach inside", "ATTACH 'x' AS y",
         std::string("SQL preparation failed: near \"'x'\": syntax error")},
        {"pragma", "PRAGMA query_only = OFF",
         std::string("SQL preparation failed: near \"query_only\": syntax error")},
        {"pragma function", "1 IN pragma_compile_options", not_authorized},
        {"load_extension", "load_extension('/tmp/x.so') IS NULL",
         not_authorized + " to use function: load_extension"},
        {"recursive CTE",
         "EXISTS (WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL VALUES(2)) VALUES(1))",
         std::string("SQL filter contains excluded keywords.")},
        {"compound", "1) INTERSECT VALUES(1) INTERSECT VALUES(2) --",
         std::string("SQL preparation failed: too many terms in compound SELECT")},
        {"randomblob", "randomblob(1000000000) IS NULL",
         not_authorized + " to use function: randomblob"},
        {"zeroblob", "length(zeroblob(1000000000)) > 0",
         not_authorized + " to use function: zeroblob"},
        {"printf", "printf('%s', C0) = 'x'", not_authorized + " to use function: printf"},
        {"json arrow", "C0 -> '$.a' = 1", not_authorized + " to use function: ->"},
        {"table-valued json", "__id IN json_each('[1]')",
         std::string("SQL preparation failed: vtable constructor failed: json_each")},
        {"deep nesting", repeat("-(", 25) + "1" + repeat(")", 25) + " = 1",
         std::string("SQL preparation failed: Expression tree is too large (maximum depth 20)")},
        {"split keyword", "SEL/**/ECT 1",
         std::string("SQL preparation failed: near \"ECT\": syntax error")},
        {"keyword in a comment", "C0 = 1 --SELECT",
         std::string("SQL filter contains excluded keywords.")},
        {"schema table", "__id IN sqlite_master",
         std::string("SQL preparation failed: sub-select returns 5 columns - expected 1")},
        {"comment drops the LIMIT", "1) --", bounded},
        {"NUL byte ends the statement early", std::string("1)\0garbage", 10), bounded},
        {"ORDER BY outside the parentheses", "1) ORDER BY C0 DESC --", bounded},
        {"very long filter", "C0 = 1 OR " + repeat("C0 = 1 OR ", 410) + "1",
         std::string("SQL preparation failed: statement too long")},
        {"LIKE pattern over the limit", "C0 LIKE '" + repeat("%a", 33) + "'",
         std::string("SQL execution failed: SQL logic error")},
        {"LIKE pattern at the limit", "C0 LIKE '" + repeat("%a", 32) + "'", Ids{}},
        {"costly LIKE handed to the table", "C1 LIKE '%" + std::string(62, 'a') + "b'",
         interrupted},
        {"costly LIKE run by SQLite", "(C1 LIKE '%" + std::string(62, 'a') + "b' OR 0)",
         interrupted},
        {"costly LIKE with ESCAPE", "C1 LIKE '%" + std::string(62, 'a') + "b' ESCAPE '!'",
         interrupted},
        {"costly GLOB", "C1 GLOB '*" + std::string(62, 'a') + "b'", interrupted},
        {"many steps per row", coalesce_of_missing_columns(127), interrupted},
        {"text over the length limit", "length(C1 || '" + std::string(200, 'b') + "') > 0",
         std::string("SQL execution failed: string or blob too big")},
        {"text past the limit reads as NULL", "C1 IS NOT NULL",
         Ids{"long0", "long1", "long2", "long3"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = run(database_, row.filter);
        if (row.expected == bounded)
            EXPECT_TRUE(std::holds_alternative<Ids>(outcome)) << describe(outcome);
        else
            EXPECT_EQ(outcome, row.expected) << describe(outcome);
    }
}

// Even without a single game entry every statement has a step budget.
TEST(SqlLobbyBudget, EmptyLobbyIsBoundedAndSmallLobbiesFitOrdinaryFilters) {
    // No entries or one entry gives the minimum, 1000 entries give 140 steps each, and a count too
    // large for the result type stops at INT32_MAX instead of wrapping round.
    EXPECT_EQ(SqlLobbyDatabase::step_budget(0), SqlLobbyDatabase::kMinimumSteps);
    EXPECT_EQ(SqlLobbyDatabase::step_budget(1), SqlLobbyDatabase::kMinimumSteps);
    EXPECT_EQ(SqlLobbyDatabase::step_budget(1000), 140'000);
    EXPECT_EQ(SqlLobbyDatabase::step_budget(SIZE_MAX), INT32_MAX);

    FakeApp app;
    FakeLobby lobby(app);
    SqlLobbyDatabase database(lobby);
    // A list of 1001 values must fit the minimum budget, since the lobby has no entries.
    EXPECT_EQ(run(database, "C0 IN (" + repeat("1,", 1000) + "1)"), Outcome(Ids{}));
    lobby.add("only").set("C0", Value("x"));
    EXPECT_EQ(run(database, "C0 IN ('a','b','c','d','e','f','g','h','x')"), Outcome(Ids{"only"}));
}

}  // namespace
}  // namespace server
