// The operator's side of the settings database: listing and editing the rows
// of applications and authentication providers.

#include <sqlite3.h>

#include "storage/database_error.hpp"
#include "storage/settings_manager.hpp"
#include "storage/sqlite_statement.hpp"

namespace server {
namespace {

constexpr std::string_view kSelectApp =
    "SELECT appid, auth_mode, allow_find_friends, custom_anonymous_uid_mode, "
    "anonymous_uid_prefix, max_peers, max_peers_per_game, max_game_count, allow_change_master "
    "FROM app_settings";
constexpr std::string_view kSelectProvider =
    "SELECT appid, auth_type, is_allowed, secret, auth_url FROM auth_providers";

// As stored: the operator sees what is there, not what a process makes of
// it (an out-of-range uid mode is shown as it is).
AppSettings app_from_row(const SqliteStatement& row) {
    AppSettings settings;
    settings.appid = row.column_text(0).value_or(std::string());
    settings.auth_mode = static_cast<std::int32_t>(row.column_int64(1));
    settings.allow_find_friends = row.column_int64(2) != 0;
    settings.custom_anonymous_uid_mode = static_cast<std::int32_t>(row.column_int64(3));
    settings.anonymous_uid_prefix = row.column_text(4).value_or(std::string());
    settings.max_peers = static_cast<std::uint32_t>(row.column_int64(5));
    settings.max_peers_per_game = static_cast<std::uint32_t>(row.column_int64(6));
    settings.max_game_count = static_cast<std::uint32_t>(row.column_int64(7));
    settings.allow_change_master = row.column_int64(8) != 0;
    return settings;
}

AuthProvider provider_from_row(const SqliteStatement& row) {
    AuthProvider provider;
    provider.appid = row.column_text(0).value_or(std::string());
    provider.auth_type = static_cast<std::uint8_t>(row.column_int64(1));
    provider.is_allowed = row.column_int64(2) != 0;
    provider.secret = row.column_text(3);
    provider.auth_url = row.column_text(4);
    return provider;
}

void bind_optional_text(SqliteStatement& statement, int index,
                        const std::optional<std::string>& text) {
    if (text)
        statement.bind_text(index, *text);
    else
        statement.bind_null(index);
}

}  // namespace

std::vector<AppSettings> SettingsManager::list_app_settings() {
    SqliteStatement query(connection_, std::string(kSelectApp) + " ORDER BY appid");
    std::vector<AppSettings> rows;
    while (query.step())
        rows.push_back(app_from_row(query));
    return rows;
}

std::vector<AuthProvider> SettingsManager::list_auth_providers() {
    SqliteStatement query(connection_, std::string(kSelectProvider) + " ORDER BY appid, auth_type");
    std::vector<AuthProvider> rows;
    while (query.step())
        rows.push_back(provider_from_row(query));
    return rows;
}

std::optional<AppSettings> SettingsManager::app_settings_row(std::string_view appid) {
    SqliteStatement query(connection_, std::string(kSelectApp) + " WHERE appid = ?");
    query.bind_text(1, appid);
    if (!query.step())
        return std::nullopt;
    return app_from_row(query);
}

std::optional<AuthProvider> SettingsManager::auth_provider_row(std::string_view appid,
                                                               std::uint8_t auth_type) {
    SqliteStatement query(connection_,
                          std::string(kSelectProvider) + " WHERE appid = ? AND auth_type = ?");
    query.bind_text(1, appid);
    query.bind_int64(2, auth_type);
    if (!query.step())
        return std::nullopt;
    return provider_from_row(query);
}

void SettingsManager::put_app_settings(const AppSettings& settings) {
    // An upsert, not INSERT OR REPLACE: replacing would delete the row first
    // and, through the foreign key, the application's providers with it.
    SqliteStatement upsert(
        connection_,
        "INSERT INTO app_settings (appid, auth_mode, allow_find_friends, "
        "custom_anonymous_uid_mode, anonymous_uid_prefix, max_peers, max_peers_per_game, "
        "max_game_count, allow_change_master) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(appid) DO UPDATE SET auth_mode = excluded.auth_mode, "
        "allow_find_friends = excluded.allow_find_friends, "
        "custom_anonymous_uid_mode = excluded.custom_anonymous_uid_mode, "
        "anonymous_uid_prefix = excluded.anonymous_uid_prefix, max_peers = excluded.max_peers, "
        "max_peers_per_game = excluded.max_peers_per_game, "
        "max_game_count = excluded.max_game_count, "
        "allow_change_master = excluded.allow_change_master");
    upsert.bind_text(1, settings.appid);
    upsert.bind_int64(2, settings.auth_mode);
    upsert.bind_int64(3, settings.allow_find_friends ? 1 : 0);
    upsert.bind_int64(4, settings.custom_anonymous_uid_mode);
    upsert.bind_text(5, settings.anonymous_uid_prefix);
    upsert.bind_int64(6, settings.max_peers);
    upsert.bind_int64(7, settings.max_peers_per_game);
    upsert.bind_int64(8, settings.max_game_count);
    upsert.bind_int64(9, settings.allow_change_master ? 1 : 0);
    upsert.step();
}

bool SettingsManager::remove_app_settings(std::string_view appid) {
    // Explicitly, not only through the foreign key's cascade: a database
    // written by other tools may hold providers without the key in force.
    SqliteStatement providers(connection_, "DELETE FROM auth_providers WHERE appid = ?");
    providers.bind_text(1, appid);
    providers.step();
    SqliteStatement app(connection_, "DELETE FROM app_settings WHERE appid = ?");
    app.bind_text(1, appid);
    app.step();
    return sqlite3_changes(connection_.handle()) > 0;
}

void SettingsManager::put_auth_provider(const AuthProvider& provider) {
    SqliteStatement upsert(connection_,
                           "INSERT INTO auth_providers (appid, auth_type, is_allowed, secret, "
                           "auth_url) VALUES (?, ?, ?, ?, ?) ON CONFLICT(appid, auth_type) DO "
                           "UPDATE SET is_allowed = excluded.is_allowed, secret = excluded.secret, "
                           "auth_url = excluded.auth_url");
    upsert.bind_text(1, provider.appid);
    upsert.bind_int64(2, provider.auth_type);
    upsert.bind_int64(3, provider.is_allowed ? 1 : 0);
    bind_optional_text(upsert, 4, provider.secret);
    bind_optional_text(upsert, 5, provider.auth_url);
    upsert.step();
}

bool SettingsManager::remove_auth_provider(std::string_view appid, std::uint8_t auth_type) {
    SqliteStatement remove(connection_,
                           "DELETE FROM auth_providers WHERE appid = ? AND auth_type = ?");
    remove.bind_text(1, appid);
    remove.bind_int64(2, auth_type);
    remove.step();
    return sqlite3_changes(connection_.handle()) > 0;
}

}  // namespace server
