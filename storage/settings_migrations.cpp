/*
 * Holds the SQL scripts that build the settings database step by step and hands them out as a
 * read-only list in version order.
 */
#include "storage/settings_migrations.hpp"

#include <array>

namespace server {
namespace {

// The texts are stored in the database's schema as written: never edit an
// existing entry, append a new version instead.
constexpr const char* kCreateSchema = R"sql(
CREATE TABLE app_settings (
    appid TEXT PRIMARY KEY,
    auth_mode INTEGER NOT NULL DEFAULT 1, -- 0=Weak, 1=Anonymous, 2=Strict
    allow_find_friends INTEGER NOT NULL DEFAULT 1,
    custom_anonymous_uid_mode INTEGER NOT NULL DEFAULT 2, -- 0=Allow 1=AllowWithPrefix 2=ForceRandom
    anonymous_uid_prefix TEXT NOT NULL DEFAULT 'anon-',
    max_peers INTEGER NOT NULL DEFAULT 0,
    max_peers_per_game INTEGER NOT NULL DEFAULT 0,
    max_game_count INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE auth_providers (
    appid TEXT NOT NULL,
    auth_type INTEGER NOT NULL,
    is_allowed INTEGER NOT NULL DEFAULT 1,
    secret TEXT,
    auth_url TEXT,
    PRIMARY KEY (appid, auth_type),
    FOREIGN KEY (appid) REFERENCES app_settings(appid) ON DELETE CASCADE
);

CREATE INDEX idx_app_settings_appid ON app_settings(appid);
CREATE INDEX idx_auth_providers_appid_type ON auth_providers(appid, auth_type);
)sql";

// SQLite accepts an added NOT NULL column only with a non-null default; rows stored before this
// step then read as 1.
constexpr const char* kAddAllowChangeMaster =
    "ALTER TABLE app_settings ADD COLUMN allow_change_master INTEGER NOT NULL DEFAULT 1;";

// Order matters: version 2 alters the app_settings table that version 1 creates. A new entry goes
// at the end with a higher number, and the array size grows with it.
constexpr std::array<SettingsMigration, 2> kMigrations{{
    {1, kCreateSchema},
    {2, kAddAllowChangeMaster},
}};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run.
std::span<const SettingsMigration> settings_migrations() {
    return kMigrations;
}

}  // namespace server
