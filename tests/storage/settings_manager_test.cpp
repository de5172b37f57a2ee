/*
 * Opens SettingsManager on database files in a temporary directory and judges it both by its
 * answers and by what a separate connection finds in the same file. The first tests cover opening:
 * which migrations run for a new, a current and an older file, how suffixes such as :ro change the
 * open, and what a failed open leaves behind. The later ones fill a migrated database by hand and
 * check lookups and their fallback to the row named unknown. On a new file the manager has to be
 * built before rows are inserted, because its constructor creates the tables.
 */
#include "storage/settings_manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "storage/database_error.hpp"
#include "storage/settings_migrations.hpp"
#include "temp_dir.hpp"

namespace server {
namespace {

using testing::HasSubstr;
using testing_support::int_column;
using testing_support::open_by_hand;
using testing_support::run_sql;
using testing_support::set_mode;
using testing_support::TempDir;
using testing_support::text_rows;

using Versions = std::vector<std::int64_t>;

Versions recorded_versions(const std::string& path) {
    return int_column(path, "SELECT version FROM schema_migrations ORDER BY version");
}

// A database exactly as migration 1 leaves it, with one app and one provider.
void make_version_1_database(const std::string& path) {
    auto connection = open_by_hand(path);
    // Taking the SQL from the real migration list keeps these tables the same as those an upgrade
    // meets; only the version table is written out by hand.
    connection.execute(settings_migrations()[0].sql);
    // The app row cannot name allow_change_master, which migration 2 adds. The stored 2 and 40
    // differ from the column defaults 1 and 0, so a test can tell kept values from fresh ones.
    connection.execute(
        "CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY);"
        "INSERT INTO schema_migrations VALUES (1);"
        "INSERT INTO app_settings (appid, auth_mode, max_peers) VALUES ('game', 2, 40);"
        "INSERT INTO auth_providers (appid, auth_type, secret) VALUES ('game', 3, 'k');");
}

class SettingsDatabaseTest : public testing::Test {
protected:
    TempDir dir_;
    // Members are initialised in declaration order, so dir_ has to stand first. The path is only a
    // name here: some tests check that no file appears under it.
    const std::string db_ = dir_.file("settings.db");
};

TEST_F(SettingsDatabaseTest, FreshFileGetsWholeSchema) {
    {
        SettingsManager manager(db_);
        EXPECT_FALSE(manager.read_only());
    }
    EXPECT_EQ(recorded_versions(db_), (Versions{1, 2}));
    EXPECT_EQ(
        text_rows(db_, "SELECT name, type, dflt_value, pk FROM pragma_table_info('app_settings')",
                  4),
        (std::vector<std::string>{
            "appid|TEXT|NULL|1", "auth_mode|INTEGER|1|0", "allow_find_friends|INTEGER|1|0",
            "custom_anonymous_uid_mode|INTEGER|2|0", "anonymous_uid_prefix|TEXT|'anon-'|0",
            "max_peers|INTEGER|0|0", "max_peers_per_game|INTEGER|0|0", "max_game_count|INTEGER|0|0",
            "allow_change_master|INTEGER|1|0"}));
    // pk is the column's position in the primary key, counted from 1, or 0 outside it: appid ends
    // in 1 and auth_type in 2, so the key is the pair of them. notnull is quoted because it is an
    // SQLite keyword.
    EXPECT_EQ(text_rows(db_,
                        "SELECT name, type, \"notnull\", dflt_value, pk FROM "
                        "pragma_table_info('auth_providers')",
                        5),
              (std::vector<std::string>{"appid|TEXT|1|NULL|1", "auth_type|INTEGER|1|NULL|2",
                                        "is_allowed|INTEGER|1|1|0", "secret|TEXT|0|NULL|0",
                                        "auth_url|TEXT|0|NULL|0"}));
    EXPECT_EQ(text_rows(db_,
                        "SELECT \"table\", \"from\", \"to\", on_delete "
                        "FROM pragma_foreign_key_list('auth_providers')",
                        4),
              (std::vector<std::string>{"app_settings|appid|appid|CASCADE"}));
    EXPECT_EQ(text_rows(db_,
                        "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
                        "AND name LIKE 'idx_%' ORDER BY name",
                        2),
              (std::vector<std::string>{"idx_app_settings_appid|app_settings",
                                        "idx_auth_providers_appid_type|auth_providers"}));
}

TEST_F(SettingsDatabaseTest, ColumnDefaultsReadBackThroughTheQuery) {
    SettingsManager manager(db_);
    run_sql(db_, "INSERT INTO app_settings (appid) VALUES ('game')");
    // The three max_ limits are not set, so the match also relies on a new AppSettings holding the
    // same 0 as the column defaults.
    AppSettings expected;
    expected.appid = "game";
    expected.auth_mode = 1;
    expected.allow_find_friends = true;
    expected.custom_anonymous_uid_mode = 2;
    expected.anonymous_uid_prefix = "anon-";
    expected.allow_change_master = true;
    EXPECT_EQ(manager.get_app_settings("game"), expected);
}

TEST_F(SettingsDatabaseTest, UpToDateDatabaseRunsNoMigrationAgain) {
    { SettingsManager first(db_); }
    run_sql(db_, "INSERT INTO app_settings (appid, max_peers) VALUES ('game', 9)");
    // Running migration 1 or 2 again would fail on the existing tables and column.
    SettingsManager second(db_);
    EXPECT_EQ(recorded_versions(db_), (Versions{1, 2}));
    EXPECT_EQ(second.get_app_settings("game")->max_peers, 9u);
}

TEST_F(SettingsDatabaseTest, Version1DatabaseRunsOnlyMigration2) {
    make_version_1_database(db_);
    SettingsManager manager(db_);
    EXPECT_EQ(recorded_versions(db_), (Versions{1, 2}));
    const auto settings = manager.get_app_settings("game");
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->auth_mode, 2);
    EXPECT_EQ(settings->max_peers, 40u);
    EXPECT_TRUE(settings->allow_change_master);  // the new column's default
}

// A read-only open runs neither the pragma nor any migration, yet reads what
// the tables hold. The version 1 file lacks allow_change_master, so the app
// query fails while the provider query works.
struct ReadOnlyCase {
    const char* name;
    const char* suffix;
    mode_t file_mode;
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from SettingsDatabaseTest.
class ReadOnlyOpenTest : public SettingsDatabaseTest,
                         public testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ReadOnlyOpenTest, OpensWithoutMigrating) {
    make_version_1_database(db_);
    set_mode(db_, GetParam().file_mode);
    SettingsManager manager(db_ + GetParam().suffix);
    EXPECT_TRUE(manager.read_only());

    const auto provider = manager.get_auth_provider("game", 3);
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(provider->secret, "k");
    try {
        manager.get_app_settings("game");
        FAIL() << "the unmigrated table has no allow_change_master column";
    } catch (const DatabaseError& error) {
        EXPECT_THAT(error.what(), HasSubstr("allow_change_master"));
    }

    // The mode is restored before the file is opened again for the last check; only the 0444 case
    // changes here. Version 2 must still be missing.
    set_mode(db_, 0644);
    EXPECT_EQ(recorded_versions(db_), (Versions{1}));
}

INSTANTIATE_TEST_SUITE_P(ReadOnly, ReadOnlyOpenTest,
                         testing::Values(ReadOnlyCase{"file_permissions", "", 0444},
                                         ReadOnlyCase{"ro_option", ":ro", 0644},
                                         ReadOnlyCase{"ro_nomutex_options", ":ro:nomutex", 0644},
                                         ReadOnlyCase{"rightmost_ro_wins", ":rw:ro", 0644}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SettingsDatabaseTest, ReadOnlyDatabaseWithoutTablesFailsQueries) {
    // A read-only open cannot create a file, so one has to exist. The open itself succeeds, and
    // the missing tables show only when a query needs them.
    run_sql(db_, "CREATE TABLE unrelated (x INTEGER)");
    SettingsManager manager(db_ + ":ro");
    EXPECT_THROW(manager.get_app_settings("game"), DatabaseError);
    EXPECT_THROW(manager.get_auth_provider("game", 1), DatabaseError);
}

TEST_F(SettingsDatabaseTest, OpenFailuresReportCantConnect) {
    const std::string locked = dir_.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    // db_ is never created in this test, so :rw:ro and :nocreate both meet a missing file that
    // they may not create.
    const std::string cases[] = {
        dir_.file("absent/settings.db"),  // no such directory
        db_ + ":rw:ro",                   // read-only open of a missing file
        db_ + ":nocreate",                // may not create it
        locked + "/settings.db",          // directory that may not be written
        dir_.path(),                      // a directory, not a database
    };
    for (const std::string& configured : cases) {
        try {
            SettingsManager manager(configured);
            ADD_FAILURE() << configured << " opened";
        } catch (const DatabaseError& error) {
            EXPECT_STREQ(error.what(), "can't connect database") << configured;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(db_));
    EXPECT_FALSE(std::filesystem::exists(locked + "/settings.db"));
}

TEST_F(SettingsDatabaseTest, UnknownSuffixIsPartOfTheFileName) {
    { SettingsManager manager(db_ + ":xyz"); }
    EXPECT_TRUE(std::filesystem::exists(db_ + ":xyz"));
    EXPECT_FALSE(std::filesystem::exists(db_));
    EXPECT_EQ(recorded_versions(db_ + ":xyz"), (Versions{1, 2}));
}

TEST_F(SettingsDatabaseTest, MemoryOptionLeavesNoFile) {
    SettingsManager manager(db_ + ":memory");
    EXPECT_FALSE(manager.read_only());
    EXPECT_EQ(manager.get_app_settings("game"), std::nullopt);  // migrated, empty
    EXPECT_FALSE(std::filesystem::exists(db_));
}

// Lookups against a migrated database filled by hand.
class SettingsLookupTest : public SettingsDatabaseTest {
protected:
    void SetUp() override {
        manager_.emplace(db_);
        // The app rows name no columns, so their values follow the table's order: the third is
        // allow_find_friends, the fourth custom_anonymous_uid_mode and the last
        // allow_change_master. The 7 stored as is_allowed tests a true value other than 1.
        run_sql(db_,
                "INSERT INTO app_settings VALUES ('game', 2, 0, 1, 'p-', 100, 8, 5, 0);"
                "INSERT INTO app_settings VALUES ('unknown', 0, 1, 0, '', 0, 0, 0, 1);"
                "INSERT INTO auth_providers VALUES ('game', 1, 1, NULL, 'https://auth');"
                "INSERT INTO auth_providers VALUES ('game', 255, 0, '', NULL);"
                "INSERT INTO auth_providers VALUES ('unknown', 1, 0, 's', NULL);"
                "INSERT INTO auth_providers VALUES ('unknown', 2, 7, 't', 'u');");
    }

    // Optional so that construction waits for SetUp. As a member of the derived class it is
    // destroyed before dir_, so the manager goes before the directory that holds its file.
    std::optional<SettingsManager> manager_;
};

TEST_F(SettingsLookupTest, AppSettingsFallBackToUnknownRow) {
    AppSettings game{"game", 2, 1, "p-", 100, 8, 5, false, false};
    AppSettings unknown{"unknown", 0, 0, "", 0, 0, 0, true, true};
    // A fallback returns the whole unknown row, so its appid reads unknown and not the id that was
    // asked for.
    const std::pair<std::string, AppSettings> cases[] = {
        {"game", game},       {"other", unknown},
        {"unknown", unknown}, {"GAME", unknown},                    // ids match exactly
        {"", unknown},        {"' OR appid = 'game' --", unknown},  // the id is a value, never SQL
    };
    for (const auto& [appid, expected] : cases) {
        EXPECT_EQ(manager_->get_app_settings(appid), expected) << appid;
    }

    run_sql(db_, "DELETE FROM app_settings WHERE appid = 'unknown'");
    EXPECT_EQ(manager_->get_app_settings("other"), std::nullopt);
    EXPECT_EQ(manager_->get_app_settings("unknown"), std::nullopt);
    EXPECT_TRUE(manager_->get_app_settings("game").has_value());
}

TEST_F(SettingsLookupTest, AnonymousUidModeIsClampedIntoRange) {
    // The allowed range is 0 to 2. The stored side is 64 bits wide because an SQLite integer can
    // be, so the clamp has to happen before the value is narrowed: the low 32 bits of 1 << 32 are
    // all 0, yet the answer must be 2.
    const std::pair<std::int64_t, std::int32_t> cases[] = {
        {7, 2},
        {3, 2},
        {2, 2},
        {1, 1},
        {0, 0},
        {-1, 0},
        {std::numeric_limits<std::int64_t>::min(), 0},
        {std::int64_t{1} << 32, 2},  // no wrap to 0 before clamping
    };
    auto connection = open_by_hand(db_);
    for (const auto& [stored, expected] : cases) {
        SqliteStatement update(connection,
                               "UPDATE app_settings SET custom_anonymous_uid_mode = ? "
                               "WHERE appid = 'game'");
        update.bind_int64(1, stored);
        // One step runs the whole UPDATE, as it returns no rows, and commits it, so the manager's
        // own connection reads the new value.
        update.step();
        EXPECT_EQ(manager_->get_app_settings("game")->custom_anonymous_uid_mode, expected)
            << stored;
    }
}

TEST_F(SettingsLookupTest, AuthProvidersFallBackAndKeepNullsAbsent) {
    using Secret = std::optional<std::string>;
    // The fallback works on the pair, not on the app: game has rows for types 1 and 255, but type
    // 2 comes from the unknown rows. A NULL secret becomes nullopt, while an empty one stays a
    // present empty string. The stored 7 reads as true.
    const struct {
        const char* appid;
        std::uint8_t auth_type;
        std::optional<AuthProvider> expected;
    } cases[] = {
        {"game", 1, AuthProvider{"game", 1, true, std::nullopt, "https://auth"}},
        {"game", 255, AuthProvider{"game", 255, false, Secret(""), std::nullopt}},
        {"game", 2, AuthProvider{"unknown", 2, true, "t", "u"}},
        {"other", 1, AuthProvider{"unknown", 1, false, "s", std::nullopt}},
        {"game", 3, std::nullopt},
        {"unknown", 3, std::nullopt},
        {"' OR 1=1 --", 3, std::nullopt},
    };
    for (const auto& c : cases) {
        // The cast makes the type print as a number; a std::uint8_t would print as a character.
        EXPECT_EQ(manager_->get_auth_provider(c.appid, c.auth_type), c.expected)
            << c.appid << "/" << int(c.auth_type);
    }
}

}  // namespace
}  // namespace server
