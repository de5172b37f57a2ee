/*
 * Checks how a WHERE clause on the lobby virtual table becomes a scan plan and how a game is then
 * tested against it. Hand-built offers go to the planner first, then a live SQLite connection
 * supplies real ones and its query plan is read back. The later tests take the steps behind a scan
 * one at a time: reading a column from a game, and applying a single condition to it. One
 * numbering runs through everything: column 0 is the game's id and column n is property C(n-1), so
 * column 5 reads C4.
 */
#include "storage/sql_lobby_table.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "storage/sql_lobby_columns.hpp"
#include "storage/sql_lobby_condition.hpp"
#include "storage/sqlite_connection.hpp"
#include "tests/storage/sql_lobby_fakes.hpp"

namespace server {
namespace {

using tarko::ser::Value;
using testing::FakeApp;
using testing::FakeGame;
using testing::FakeLobby;

// ---- planning ------------------------------------------------------------

TEST(LobbyScanPlan, TakesComparisonsLikeAndGlobOnKnownColumns) {
    // SQLite stores a constraint's operator as an unsigned char, so its int macros are given that
    // type once here before they go into the offers.
    constexpr unsigned char EQ = SQLITE_INDEX_CONSTRAINT_EQ;
    constexpr unsigned char GT = SQLITE_INDEX_CONSTRAINT_GT;
    constexpr unsigned char LE = SQLITE_INDEX_CONSTRAINT_LE;
    constexpr unsigned char LT = SQLITE_INDEX_CONSTRAINT_LT;
    constexpr unsigned char GE = SQLITE_INDEX_CONSTRAINT_GE;
    constexpr unsigned char LIKE = SQLITE_INDEX_CONSTRAINT_LIKE;
    constexpr unsigned char GLOB = SQLITE_INDEX_CONSTRAINT_GLOB;
    constexpr unsigned char NE = SQLITE_INDEX_CONSTRAINT_NE;
    constexpr unsigned char IS = SQLITE_INDEX_CONSTRAINT_IS;
    constexpr unsigned char ISNULL = SQLITE_INDEX_CONSTRAINT_ISNULL;
    constexpr unsigned char MATCH = SQLITE_INDEX_CONSTRAINT_MATCH;
    constexpr unsigned char LIMIT = SQLITE_INDEX_CONSTRAINT_LIMIT;
    // `argument_index` runs parallel to `offers`: 0 marks an offer that is declined, any other
    // number is the 1-based position of its argument in the scan. Offers {declined, taken} would
    // give {0, 1}, because declined offers use up no position.
    struct Row {
        const char* name;
        std::vector<LobbyConstraintOffer> offers;
        std::vector<int> argument_index;
        std::string index_text;
        int index_number;
        double cost;
    };
    // Each accepted offer adds its column number, one operator character and a semicolon to the
    // text, in offer order; `[` stands for <= and `]` for >=. An equality on column 0 sets the
    // index number to 1 and the cost to 1.0 even when it comes second, as in "2>;0=;". The same
    // equality as an IN list or under a foreign collation leaves both at their full-scan values.
    // Accepted columns run from 0 to 10, so -1, SQLite's number for the rowid, and 11 are
    // declined.
    const std::vector<Row> rows = {
        {"nothing offered", {}, {}, "", 0, 1000.0},
        {"every operator character",
         {{1, EQ, true, false},
          {2, GT, true, false},
          {3, LE, true, false},
          {4, LT, true, false},
          {5, GE, true, false},
          {6, LIKE, true, false},
          {7, GLOB, true, false}},
         {1, 2, 3, 4, 5, 6, 7},
         "1=;2>;3[;4<;5];6L;7G;",
         0,
         1000.0},
        {"id equality makes it a direct lookup",
         {{2, GT, true, false}, {0, EQ, true, false}},
         {1, 2},
         "2>;0=;",
         1,
         1.0},
        {"id range is no lookup", {{0, GT, true, false}}, {1}, "0>;", 0, 1000.0},
        {"two-digit column", {{10, LIKE, true, false}}, {1}, "10L;", 0, 1000.0},
        {"unusable, IN lists, foreign collations and other operators stay with SQLite",
         {{1, EQ, false, false},
          {1, EQ, true, true},
          {0, EQ, true, true},
          {1, NE, true, false},
          {1, IS, true, false},
          {1, ISNULL, true, false},
          {1, MATCH, true, false},
          {-1, LIMIT, true, false},
          {2, LT, true, false, false},
          {0, EQ, true, false, false},
          {3, EQ, true, false}},
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
         "3=;",
         0,
         1000.0},
        {"columns outside the table",
         {{-1, EQ, true, false}, {11, EQ, true, false}},
         {0, 0},
         "",
         0,
         1000.0},
    };
    // These are non-fatal expectations, so one wrong part of a plan still lets the other parts and
    // the remaining rows report.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LobbyScanPlan plan = plan_lobby_scan(row.offers);
        EXPECT_EQ(plan.argument_index, row.argument_index);
        EXPECT_EQ(plan.index_text, row.index_text);
        EXPECT_EQ(plan.index_number, row.index_number);
        // Comparing doubles with == is fine here because 1.0 and 1000.0 have exact
        // representations.
        EXPECT_EQ(plan.estimated_cost, row.cost);
    }
}

// What SQLite really offers for a WHERE clause, seen in its query plan.
class LobbyTablePlanTest : public ::testing::Test {
protected:
    // The order matters: the source is set before the context is registered, and the module must
    // be known to the connection before CREATE VIRTUAL TABLE can name it. The checks are EXPECT
    // rather than ASSERT because a fatal assertion returns from its function, which GoogleTest
    // does not support in a constructor.
    LobbyTablePlanTest() : lobby_(app_), connection_(":memory:", SQLITE_OPEN_READWRITE) {
        context_.source = &lobby_;
        EXPECT_EQ(register_lobby_games_module(connection_.handle(), context_), SQLITE_OK);
        EXPECT_EQ(register_budgeted_like_functions(connection_.handle(), budget_), SQLITE_OK);
        connection_.execute("CREATE VIRTUAL TABLE Games USING LobbyGames;");
    }

    // Returns the detail text of the query plan for a given condition. The query also carries a
    // LIMIT, yet the expected plans hold no entry for it, which matches the planner declining that
    // operator.
    std::string plan_of(const std::string& where) {
        const std::string sql =
            "EXPLAIN QUERY PLAN SELECT __id FROM Games WHERE (" + where + ") LIMIT 100;";
        // If preparing fails this stays null; stepping a null statement returns an error code and
        // finalizing it does nothing, so the caller gets a text that matches no expected plan.
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(connection_.handle(), sql.c_str(), -1, &statement, nullptr),
                  SQLITE_OK)
            << connection_.last_error_message();
        std::string detail;
        // Column 3 of EXPLAIN QUERY PLAN is the readable detail. Rows are joined without a
        // separator, so a plan with more than one step can't equal a single expected SCAN line.
        // The text is copied at once because SQLite's pointer is valid just until the next step or
        // finalize.
        while (sqlite3_step(statement) == SQLITE_ROW)
            detail += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
        sqlite3_finalize(statement);
        return detail;
    }

    // Declaration order is part of the setup: `lobby_` is built from `app_`, and `connection_`
    // comes last so that it is destroyed first, while the context and budget registered on it
    // still exist.
    FakeApp app_;
    FakeLobby lobby_;
    LikeMatchBudget budget_;
    LobbyTableContext context_;
    SqliteConnection connection_;
};

// The planner test above assumes certain offers; this one shows which offers real SQL produces, so
// a wrong assumption about SQLite shows up here.
TEST_F(LobbyTablePlanTest, IndexTextFollowsTheConstraintsSqliteHandsOver) {
    struct Row {
        const char* where;
        const char* plan;
    };
    // After INDEX comes the index number, a colon and the index text. SQLite turns `5 < C1` round
    // into C1 > 5, hence "2>;". Entries follow the order in which SQLite hands constraints over,
    // not the SQL: the two GLOBs come out as "10G;1G;". A collation that differs from the column's
    // own is declined, BINARY for C0 and NOCASE for __id. LIKE with ESCAPE has three operands, so
    // it does not arrive as a LIKE constraint, and an OR across two columns adds nothing either.
    const Row rows[] = {
        {"C0 = 'x' AND C1 > 5", "SCAN Games VIRTUAL TABLE INDEX 0:1=;2>;"},
        {"5 < C1", "SCAN Games VIRTUAL TABLE INDEX 0:2>;"},
        {"C1 <= 3 AND C1 >= 1", "SCAN Games VIRTUAL TABLE INDEX 0:2[;2];"},
        {"C0 GLOB 'g?' AND C9 GLOB '*x'", "SCAN Games VIRTUAL TABLE INDEX 0:10G;1G;"},
        {"C0 LIKE 'g%'", "SCAN Games VIRTUAL TABLE INDEX 0:1L;"},
        {"C0 = 'x' COLLATE BINARY AND C1 = 'y'", "SCAN Games VIRTUAL TABLE INDEX 0:2=;"},
        {"__id = 'x' COLLATE NOCASE", "SCAN Games VIRTUAL TABLE INDEX 0:"},
        {"__id = 'abc'", "SCAN Games VIRTUAL TABLE INDEX 1:0=;"},
        {"C0 <> 'x' AND C1 IS NULL AND C2 IN (1, 2)", "SCAN Games VIRTUAL TABLE INDEX 0:"},
        {"C0 = 'x' OR C1 = 2", "SCAN Games VIRTUAL TABLE INDEX 0:"},
        {"C0 LIKE '%x' ESCAPE '!'", "SCAN Games VIRTUAL TABLE INDEX 0:"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        EXPECT_EQ(plan_of(row.where), row.plan);
    }
}

// ---- columns -------------------------------------------------------------

TEST(LobbyColumns, PropertyAlternativesReadAsIntegerTextOrNull) {
    using Kind = LobbyColumnValue::Kind;
    // Both `integer` and `text` are compared whatever the kind, so the member that a kind does not
    // use must keep its default.
    struct Row {
        const char* name;
        Value property;
        Kind kind;
        std::int64_t integer;
        std::string text;
    };
    // Whole numbers and bools read as integers, but a double stays Null even when its value is
    // whole, like 2.0. With the limit of 16 used below, a string of 16 characters is still text,
    // while 17 gives Null rather than a shortened text.
    const std::vector<Row> rows = {
        {"bool true", Value(true), Kind::Integer, 1, ""},
        {"bool false", Value(false), Kind::Integer, 0, ""},
        {"byte", Value(std::uint8_t{200}), Kind::Integer, 200, ""},
        {"int16", Value(std::int16_t{-300}), Kind::Integer, -300, ""},
        {"int32", Value(std::int32_t{7}), Kind::Integer, 7, ""},
        {"int64", Value(std::numeric_limits<std::int64_t>::min()), Kind::Integer,
         std::numeric_limits<std::int64_t>::min(), ""},
        {"string", Value("Gold"), Kind::Text, 0, "Gold"},
        {"empty string", Value(""), Kind::Text, 0, ""},
        {"longest string", Value(std::string(16, 'a')), Kind::Text, 0, std::string(16, 'a')},
        {"too long a string", Value(std::string(17, 'a')), Kind::Null, 0, ""},
        {"float", Value(1.5f), Kind::Null, 0, ""},
        {"double", Value(2.0), Kind::Null, 0, ""},
        {"null", Value(), Kind::Null, 0, ""},
        {"string array", Value(std::vector<std::string>{"Gold"}), Kind::Null, 0, ""},
        {"int array", Value(std::vector<std::int32_t>{1}), Kind::Null, 0, ""},
        {"bytes", Value(tarko::ser::Bytes{1, 2}), Kind::Null, 0, ""},
    };
    FakeApp app;
    FakeLobby lobby(app);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a game of its own, so a property set for one row can't show up in another.
        FakeGame& game = lobby.add(row.name);
        game.set("C4", row.property);
        // Column 5 is key C4, since the id takes column 0; 16 is the longest text allowed.
        const LobbyColumnValue value = read_lobby_column(game, 5, 16);
        EXPECT_EQ(value.kind, row.kind);
        EXPECT_EQ(value.integer, row.integer);
        EXPECT_EQ(value.text, row.text);
        // Column 4 maps to C3, which is not set on these games.
        EXPECT_EQ(read_lobby_column(game, 4, 16).kind, Kind::Null) << "missing property";
    }
}

// Covers both ends of the column range: the id at 0, and the ten keys C0 to C9 at 1 to 10.
TEST(LobbyColumns, IdIsTextAndKeysStopAtNine) {
    FakeApp app;
    FakeLobby lobby(app);
    // The id is made of digits on purpose: it must still read as text, not as the integer 12.
    const FakeGame& game = lobby.add("12");
    const LobbyColumnValue id = read_lobby_column(game, kLobbyIdColumn, 16);
    EXPECT_EQ(id.kind, LobbyColumnValue::Kind::Text);
    EXPECT_EQ(id.text, "12");
    // The length limit applies to the id as well: two characters against a limit of 1 give Null.
    EXPECT_EQ(read_lobby_column(game, kLobbyIdColumn, 1).kind, LobbyColumnValue::Kind::Null);

    EXPECT_EQ(get_prop_key(0), Value("C0"));
    EXPECT_EQ(get_prop_key(9), Value("C9"));
    // Written as try and catch, not EXPECT_THROW, because the message is checked as well as the
    // type.
    try {
        (void)get_prop_key(10);
        ADD_FAILURE() << "index 10 accepted";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "get_prop_key: index out of range");
    }
    // Column 11 would need key C10, so it throws instead of reading as Null; a missing property,
    // by contrast, is no error.
    EXPECT_THROW((void)read_lobby_column(game, 11, 16), std::out_of_range);
    EXPECT_THROW((void)read_lobby_column(game, -1, 16), std::out_of_range);
}

// ---- conditions ----------------------------------------------------------

LobbyConstraintArgument integer_argument(std::int64_t number) {
    LobbyConstraintArgument argument;
    argument.is_null = false;
    argument.is_integer = true;
    argument.integer = number;
    argument.real = static_cast<double>(number);
    // The decimal text is needed too, because a text column compares with a number by its text.
    argument.text = std::to_string(number);
    return argument;
}

// The caller passes the text because std::to_string would write 7.5 as "7.500000".
LobbyConstraintArgument real_argument(double number, std::string text) {
    LobbyConstraintArgument argument;
    argument.is_null = false;
    argument.is_real = true;
    argument.real = number;
    argument.integer = static_cast<std::int64_t>(number);
    argument.text = std::move(text);
    return argument;
}

// Sets no numeric flag, so even "7" or "10" counts as text in a comparison.
LobbyConstraintArgument text_argument(std::string text) {
    LobbyConstraintArgument argument;
    argument.is_null = false;
    argument.text = std::move(text);
    return argument;
}

// Two numbers compare by value; as soon as one side is text, both compare as text with ASCII
// letters folded.
TEST(LobbyConditions, CompareNumbersAsNumbersAndTextsIgnoringCase) {
    using Op = LobbyConstraintOp;
    FakeApp app;
    FakeLobby lobby(app);
    FakeGame& game = lobby.add("Room-7");
    // C0 is column 1, C1 is column 2 and so on; C5 holds an array, which reads as Null, and C8 is
    // left unset for the missing-property row.
    game.set("C0", Value("gold"))
        .set("C1", std::int32_t{7})
        .set("C2", true)
        .set("C3", Value("10"))
        .set("C4", std::int64_t{5'000'000'000})
        .set("C5", std::vector<std::string>{"gold"})
        .set("C6", Value("a\xC3\x89z"));
    struct Row {
        const char* name;
        int column;
        Op op;
        LobbyConstraintArgument argument;
        bool holds;
    };
    // Text order explains the odd-looking rows: the string "10" is below 5 because '1' sorts
    // before '5', and the integer 7 is above the text "10" for the same kind of reason. Folding
    // stops at ASCII, so the bytes C3 89 and C3 A9 stay different, and C3 sorts after any ASCII
    // letter. In the LIKE row with a backslash, that character must match itself, and "gold" has
    // none. A Null column or a NULL argument fails the condition, even with the pattern "%".
    const std::vector<Row> rows = {
        {"text equality ignores case", 1, Op::Equal, text_argument("GOLD"), true},
        {"text equality needs the whole text", 1, Op::Equal, text_argument("gol"), false},
        {"number equals its decimal text", 2, Op::Equal, text_argument("7"), true},
        {"bool reads as 1", 3, Op::Equal, integer_argument(1), true},
        {"int above int", 2, Op::Greater, integer_argument(5), true},
        {"int not above itself", 2, Op::Greater, integer_argument(7), false},
        {"int at least itself", 2, Op::GreaterEqual, integer_argument(7), true},
        {"int at most itself", 2, Op::LessEqual, integer_argument(7), true},
        {"int below", 2, Op::Less, integer_argument(8), true},
        {"int64 range", 5, Op::Greater, integer_argument(4'999'999'999), true},
        {"string number compares as text", 4, Op::Greater, integer_argument(5), false},
        {"string number below as text", 4, Op::Less, integer_argument(5), true},
        {"int against text argument compares as text", 2, Op::Greater, text_argument("10"), true},
        {"text order ignores case", 1, Op::Greater, text_argument("GOAT"), true},
        {"shorter prefix sorts first", 1, Op::Less, text_argument("golden"), true},
        {"bytes above ASCII sort after letters", 7, Op::Greater, text_argument("aZ"), true},
        {"non-ASCII letters keep their case", 7, Op::Equal, text_argument("A\xC3\xA9Z"), false},
        {"real argument is not truncated (less)", 2, Op::Less, real_argument(7.5, "7.5"), true},
        {"real argument is not truncated (at least)", 2, Op::GreaterEqual,
         real_argument(7.5, "7.5"), false},
        {"negative real", 2, Op::Greater, real_argument(-0.5, "-0.5"), true},
        {"whole real equals the int", 2, Op::Equal, real_argument(7.0, "7.0"), true},
        {"huge real", 5, Op::Less, real_argument(1e300, "1e+300"), true},
        {"LIKE ignores case", 1, Op::Like, text_argument("G%"), true},
        {"LIKE single character", 1, Op::Like, text_argument("g_l_"), true},
        {"LIKE on a number's text", 2, Op::Like, text_argument("7"), true},
        {"LIKE has no escape character", 1, Op::Like, text_argument("g\\%"), false},
        {"GLOB keeps case", 1, Op::Glob, text_argument("G*"), false},
        {"GLOB class", 1, Op::Glob, text_argument("[fg]old"), true},
        {"id is text", 0, Op::Like, text_argument("room-%"), true},
        {"NULL argument never holds", 1, Op::Equal, LobbyConstraintArgument{}, false},
        {"missing property never holds", 9, Op::Less, text_argument("zzz"), false},
        {"array property never holds", 6, Op::Like, text_argument("%"), false},
    };
    // One buffer serves all rows, so a result must not depend on what an earlier call left in it.
    std::string scratch;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const LobbyCondition condition{row.column, row.op, row.argument};
        // With a null budget the LIKE and GLOB rows run without any allowance being counted.
        EXPECT_EQ(lobby_condition_holds(condition, game, 4096, scratch, nullptr), row.holds);
    }
}

TEST(LobbyConditions, LikeAndGlobSpendTheAllowance) {
    FakeApp app;
    FakeLobby lobby(app);
    FakeGame& game = lobby.add("g");
    game.set("C0", Value("abc"));
    LikeMatchBudget budget;
    // (pattern 3 + 1) × (text 3 + 1) = 16 units per match.
    budget.reset(32);
    std::string scratch;
    const LobbyCondition like{1, LobbyConstraintOp::Like, text_argument("a%c")};
    EXPECT_TRUE(lobby_condition_holds(like, game, 4096, scratch, &budget));
    // This match brings the total to exactly 32, which is still allowed; the limit itself may be
    // reached.
    EXPECT_TRUE(lobby_condition_holds(like, game, 4096, scratch, &budget));
    // A third match would need 48 units in all, so it throws instead of reporting that the game
    // does not match.
    EXPECT_THROW((void)lobby_condition_holds(like, game, 4096, scratch, &budget),
                 LikeBudgetExhausted);
    // Comparisons cost nothing.
    const LobbyCondition equal{1, LobbyConstraintOp::Equal, text_argument("abc")};
    // Runs after the allowance is used up, which shows that an exhausted budget does not block
    // plain comparisons.
    EXPECT_TRUE(lobby_condition_holds(equal, game, 4096, scratch, &budget));
}

// Neither side may simply be cast to the other's type: int64 to double loses low digits, and
// double to int64 drops the fraction.
TEST(LobbyConditions, IntegerAgainstRealIsExact) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    struct Row {
        std::int64_t value;
        double real;
        int order;
    };
    // Cast to double, kMax would round up to 2^63 and look equal to it, but the answer must be -1.
    // Cut to an integer, -5.5 would equal -5, although -5 is the larger. kMin is exactly -2^63, so
    // that pair really is equal, and infinities lie beyond both ends of the range.
    const Row rows[] = {
        {5, 5.0, 0},
        {5, 5.5, -1},
        {6, 5.5, 1},
        {-5, -5.5, 1},
        {-6, -5.5, -1},
        {0, -0.0, 0},
        {kMax, 9223372036854775808.0, -1},  // 2^63 is above every int64
        {kMin, -9223372036854775808.0, 0},
        {kMin, -1e300, 1},
        {kMax, std::numeric_limits<double>::infinity(), -1},
        {kMin, -std::numeric_limits<double>::infinity(), 1},
        {kMax - 1, 9223372036854774784.0, 1},  // largest double below 2^63
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.value) + " vs " + std::to_string(row.real));
        const int order = compare_integer_real(row.value, row.real);
        // Reduces the result to -1, 0 or 1, so the test relies on its sign and not its size.
        EXPECT_EQ((order > 0) - (order < 0), row.order);
    }
}

}  // namespace
}  // namespace server
