#pragma once
// Per-application settings and authentication providers, read from an SQLite
// file whose schema is brought up to date when it is opened.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/settings_records.hpp"
#include "storage/sqlite_connection.hpp"

namespace server {

struct SettingsOpenPlan;

class SettingsManager {
public:
    // Opens the database named by `configured_path` (a path optionally
    // followed by ":ro", ":rw", ":nocreate", ... options) and, unless it is
    // opened read-only, turns on foreign keys and runs the migrations. Without
    // a ro/rw option the file's (or its directory's) permission bits choose
    // between read-write and read-only; they are read on the path with the
    // options cut off, i.e. on the file that is really opened.
    // Throws DatabaseError: "can't connect database" when opening fails,
    // "Settings database migration N failed: ..." when a migration fails (the
    // database is then left as it was), or SQLite's message otherwise.
    explicit SettingsManager(const std::string& configured_path);

    // Settings for `appid`, else those of the "unknown" row, else nothing (the
    // application id is not served). Reads the database on every call; throws
    // DatabaseError when SQLite refuses the query.
    std::optional<AppSettings> get_app_settings(std::string_view appid);

    // The provider entry for (`appid`, `auth_type`), else that of
    // ("unknown", `auth_type`), else nothing. Throws like get_app_settings.
    std::optional<AuthProvider> get_auth_provider(std::string_view appid, std::uint8_t auth_type);

    bool read_only() const noexcept { return read_only_; }

    // What operators edit (settings_writes.cpp). The writes throw
    // DatabaseError when SQLite refuses them, for example on a database
    // opened read-only.

    // Every row of app_settings / auth_providers, ordered by appid (and
    // auth_type).
    std::vector<AppSettings> list_app_settings();
    std::vector<AuthProvider> list_auth_providers();
    // The row of exactly `appid`, without the "unknown" fallback.
    std::optional<AppSettings> app_settings_row(std::string_view appid);
    std::optional<AuthProvider> auth_provider_row(std::string_view appid, std::uint8_t auth_type);
    // Inserts or replaces the row of `settings.appid`.
    void put_app_settings(const AppSettings& settings);
    // Removes an application's row and its providers; false when there was
    // no row.
    bool remove_app_settings(std::string_view appid);
    // Inserts or replaces the row of (`provider.appid`, `provider.auth_type`);
    // the application's row must exist.
    void put_auth_provider(const AuthProvider& provider);
    bool remove_auth_provider(std::string_view appid, std::uint8_t auth_type);

    // Brings the schema up to the newest version in one transaction. A failing
    // migration rolls everything back, so none of this run's versions is
    // recorded. Called by the constructor.
    void run_migrations();

private:
    explicit SettingsManager(const SettingsOpenPlan& plan);

    std::optional<AppSettings> find_app_settings(std::string_view appid);
    std::optional<AuthProvider> find_auth_provider(std::string_view appid, std::uint8_t auth_type);

    SqliteConnection connection_;
    bool read_only_;
};

}  // namespace server
