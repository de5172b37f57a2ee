/*
 * Runs prepared statements against small in-memory databases to check that they are released
 * however their use ends, that text survives binding and reading unchanged, and that SQLite's
 * errors arrive as DatabaseError. Each test builds its own database, so they share no rows.
 */
#include "storage/sqlite_statement.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "storage/database_error.hpp"
#include "storage/sqlite_connection.hpp"

namespace server {
namespace {

// An in-memory database lasts as long as its connection, so the caller must keep the returned
// object.
SqliteConnection memory_database() {
    SqliteConnection connection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    connection.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    return connection;
}

// Given a null statement, sqlite3_next_stmt returns the connection's first prepared one, or null
// if there is none.
bool has_live_statements(const SqliteConnection& connection) {
    return sqlite3_next_stmt(connection.handle(), nullptr) != nullptr;
}

// Whichever way a statement's use ends, nothing is left prepared on the
// connection.
TEST(SqliteStatement, IsFinalizedOnEveryPath) {
    SqliteConnection connection = memory_database();
    connection.execute("INSERT INTO t VALUES (1, 'a'), (2, 'b')");

    // Fails while preparing, inside the constructor.
    EXPECT_THROW(SqliteStatement(connection, "SELECT nope FROM t"), DatabaseError);
    EXPECT_FALSE(has_live_statements(connection));

    EXPECT_THROW(
        {
            SqliteStatement insert(connection, "INSERT INTO t VALUES (?, 'c')");
            insert.bind_int64(1, 1);  // primary key taken
            insert.step();
        },
        DatabaseError);
    EXPECT_FALSE(has_live_statements(connection));

    {
        SqliteStatement select(connection, "SELECT name FROM t ORDER BY id");
        ASSERT_TRUE(select.step());  // left before the last row
        // Shows that the helper does see an open statement, which gives the negative checks their
        // meaning.
        EXPECT_TRUE(has_live_statements(connection));
    }
    EXPECT_FALSE(has_live_statements(connection));
}

TEST(SqliteStatement, TextRoundTripsExactly) {
    SqliteConnection connection = memory_database();
    // The explicit length 9 keeps the text after the NUL.
    const std::string cases[] = {"", "plain", std::string("zero\0byte", 9), "quote ' and \"",
                                 "\xC3\xA9t\xC3\xA9"};
    for (const std::string& text : cases) {
        // RETURNING hands back the stored value from the same statement.
        SqliteStatement insert(connection, "INSERT INTO t (name) VALUES (?) RETURNING name");
        insert.bind_text(1, text);
        ASSERT_TRUE(insert.step());
        EXPECT_EQ(insert.column_text(0), text);
    }
    SqliteStatement null_value(connection, "SELECT NULL");
    ASSERT_TRUE(null_value.step());
    // SQL NULL comes back as no value, not as a text.
    EXPECT_EQ(null_value.column_text(0), std::nullopt);
}

TEST(SqliteConnection, ExecuteReportsSqliteMessage) {
    SqliteConnection connection = memory_database();
    try {
        // memory_database has already created t.
        connection.execute("CREATE TABLE t (x)");
        FAIL() << "duplicate table accepted";
    } catch (const DatabaseError& error) {
        EXPECT_STREQ(error.what(), "table t already exists");
        EXPECT_EQ(error.sqlite_code(), SQLITE_ERROR);
    }
}

}  // namespace
}  // namespace server
