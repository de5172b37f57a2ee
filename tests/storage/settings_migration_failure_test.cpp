// A migration that cannot run leaves the file exactly as it was (no version
// recorded, no half-made tables) and stops the open with a message naming the
// migration and SQLite's reason.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/database_error.hpp"
#include "storage/settings_manager.hpp"
#include "storage/settings_migrations.hpp"
#include "temp_dir.hpp"

namespace server {
namespace {

using testing_support::open_by_hand;
using testing_support::TempDir;
using testing_support::text_rows;

struct BrokenStateCase {
    const char* name;
    std::string setup;     // SQL that produces the broken file
    std::string expected;  // the whole exception text
};

std::ostream& operator<<(std::ostream& out, const BrokenStateCase& c) {
    return out << c.name;
}

// Everything a migration could have touched: the schema and the recorded
// versions.
std::vector<std::string> snapshot(const std::string& path) {
    auto rows = text_rows(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name", 3);
    const bool has_versions =
        !text_rows(path, "SELECT name FROM sqlite_master WHERE name = 'schema_migrations'", 1)
             .empty();
    if (has_versions) {
        for (auto& row : text_rows(path, "SELECT * FROM schema_migrations ORDER BY 1", 1)) {
            rows.push_back("recorded " + row);
        }
    }
    return rows;
}

class MigrationFailureTest : public testing::TestWithParam<BrokenStateCase> {};

TEST_P(MigrationFailureTest, RollsBackAndNamesTheMigration) {
    TempDir dir;
    const std::string db = dir.file("settings.db");
    open_by_hand(db).execute(GetParam().setup.c_str());
    const auto before = snapshot(db);

    try {
        SettingsManager manager(db);
        FAIL() << "opening a broken database succeeded";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(std::string(error.what()), GetParam().expected);
        EXPECT_NE(error.sqlite_code(), 0);
    }
    EXPECT_EQ(snapshot(db), before);
}

std::string version_1_schema() {
    return settings_migrations()[0].sql;
}

INSTANTIATE_TEST_SUITE_P(
    BrokenStates, MigrationFailureTest,
    testing::Values(
        // Someone added the column by hand but the file still says version 1.
        BrokenStateCase{"column_already_added",
                        version_1_schema() +
                            "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY);"
                            "INSERT INTO schema_migrations VALUES (1);"
                            "ALTER TABLE app_settings ADD COLUMN allow_change_master INTEGER;",
                        "Settings database migration 2 failed: duplicate column name: "
                        "allow_change_master"},
        // Tables made by another tool without the version table.
        BrokenStateCase{"tables_without_versions", version_1_schema(),
                        "Settings database migration 1 failed: table app_settings already "
                        "exists"},
        // Migration 1 gets through three of its four statements before the
        // clash: the first three must be undone as well.
        BrokenStateCase{"clash_on_last_statement",
                        "CREATE TABLE other (x INTEGER);"
                        "CREATE INDEX idx_auth_providers_appid_type ON other(x);",
                        "Settings database migration 1 failed: index "
                        "idx_auth_providers_appid_type already exists"},
        // Migration 1 runs, but its version cannot be recorded: the tables it
        // made go again.
        BrokenStateCase{"version_not_recordable",
                        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY, "
                        "note TEXT NOT NULL);",
                        "Settings database migration 1 failed: NOT NULL constraint failed: "
                        "schema_migrations.note"},
        // A version table of another shape stops the run before any migration.
        BrokenStateCase{"version_table_without_version_column",
                        "CREATE TABLE schema_migrations (id INTEGER PRIMARY KEY);",
                        "no such column: version"}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(MigrationFailure, RepairedDatabaseMigratesAfterwards) {
    TempDir dir;
    const std::string db = dir.file("settings.db");
    open_by_hand(db).execute(
        "CREATE TABLE other (x INTEGER);"
        "CREATE INDEX idx_auth_providers_appid_type ON other(x);");
    EXPECT_THROW(SettingsManager{db}, DatabaseError);

    open_by_hand(db).execute("DROP TABLE other;");
    SettingsManager manager(db);
    EXPECT_EQ(
        testing_support::int_column(db, "SELECT version FROM schema_migrations ORDER BY version"),
        (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
}  // namespace server
