/*
 * Opens the settings database, brings its schema up to date and answers lookups of application
 * settings and authentication providers. The configured path is first turned into an open plan,
 * which decides the path, the flags and whether the connection is read-only. A writable database
 * is migrated inside the constructor, so lookups start only once the schema is current. Each
 * lookup runs its query afresh on the one connection and, when the application has no row, tries
 * the row of the fallback application.
 */
#include "storage/settings_manager.hpp"

#include <string>

#include "storage/database_error.hpp"
#include "storage/settings_migrations.hpp"
#include "storage/settings_open_plan.hpp"
#include "storage/sqlite_statement.hpp"

namespace server {
namespace {

constexpr std::string_view kFallbackAppId = "unknown";

SettingsOpenPlan open_plan_for(const std::string& configured_path) {
    SettingsPathOptions parsed = split_settings_path(configured_path);
    // Writability is judged on the file that is really opened, not on the
    // configured text with its option suffixes.
    const bool writable = is_writable_location(parsed.path);
    return plan_settings_open(parsed, writable);
}

// Rolls the open transaction back unless it was committed, so an exception
// anywhere inside leaves the database as it was.
class TransactionGuard {
public:
    // If BEGIN throws, the object was never constructed and its destructor does not run, so no
    // rollback is tried without a transaction.
    explicit TransactionGuard(SqliteConnection& connection) : connection_(connection) {
        connection_.execute("BEGIN");
    }
    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    ~TransactionGuard() {
        // The non-throwing form is needed because this may run while an exception is unwinding,
        // where a second one would end the process.
        if (!committed_)
            connection_.try_execute("ROLLBACK");
    }

    void commit() {
        connection_.execute("COMMIT");
        // Set only after COMMIT succeeded; if that throws, the destructor still rolls back.
        committed_ = true;
    }

private:
    SqliteConnection& connection_;
    bool committed_ = false;
};

std::int64_t current_schema_version(SqliteConnection& connection) {
    SqliteStatement query(connection, "SELECT MAX(version) FROM schema_migrations");
    if (!query.step())
        return 0;
    // MAX over no rows is NULL, which reads as 0.
    return query.column_int64(0);
}

// Limits the mode to 0 through 2: -3 becomes 0 and 7 becomes 2. The comparison is made on the
// 64-bit value before narrowing, so 4294967297 gives 2 and not its low bits, 1.
std::int32_t clamp_uid_mode(std::int64_t stored) {
    if (stored < 0)
        return 0;
    if (stored > 2)
        return 2;
    return static_cast<std::int32_t>(stored);
}

}  // namespace

// Delegates so that the plan is complete before the connection, which is opened in the initializer
// list, needs it.
SettingsManager::SettingsManager(const std::string& configured_path)
    : SettingsManager(open_plan_for(configured_path)) {}

SettingsManager::SettingsManager(const SettingsOpenPlan& plan)
    : connection_(plan.path, plan.flags), read_only_(plan.read_only) {
    // Migrations write, so a read-only database is used with whatever schema it already has.
    if (read_only_)
        return;
    connection_.execute("PRAGMA foreign_keys = ON;");
    run_migrations();
}

void SettingsManager::run_migrations() {
    TransactionGuard transaction(connection_);
    connection_.execute(
        "CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY);");
    // A new database reads as version 0, so migration numbers must start at 1 or higher to be
    // applied.
    const std::int64_t current = current_schema_version(connection_);
    for (const SettingsMigration& migration : settings_migrations()) {
        // With version 3 recorded, migrations 4 and 5 run and 1 to 3 are skipped. A new migration
        // therefore needs a number above every existing one, or databases already past it would
        // skip it.
        if (migration.version <= current)
            continue;
        std::string error;
        bool applied = connection_.try_execute(migration.sql, &error);
        if (applied) {
            // The version row belongs to the same transaction as the schema change, so neither is
            // kept without the other. A failure here is caught to be reported with the migration's
            // number, like a failure of its SQL.
            try {
                SqliteStatement record(connection_,
                                       "INSERT INTO schema_migrations (version) VALUES (?)");
                record.bind_int64(1, migration.version);
                record.step();
            } catch (const DatabaseError& record_error) {
                error = record_error.what();
                applied = false;
            }
        }
        if (!applied) {
            // The guard rolls back this migration and every earlier one of this run.
            throw DatabaseError("Settings database migration " + std::to_string(migration.version) +
                                    " failed: " + error,
                                connection_.last_error_code());
        }
    }
    transaction.commit();
}

// The fallback replaces the whole row and never fills in single fields. Its result carries the
// fallback's id in `appid`, not the id that was asked for.
std::optional<AppSettings> SettingsManager::get_app_settings(std::string_view appid) {
    if (auto settings = find_app_settings(appid))
        return settings;
    // The fallback itself was just looked up, so a second query would find nothing new.
    if (appid == kFallbackAppId)
        return std::nullopt;
    return find_app_settings(kFallbackAppId);
}

std::optional<AuthProvider> SettingsManager::get_auth_provider(std::string_view appid,
                                                               std::uint8_t auth_type) {
    // The fallback is decided per authentication type: an application with a row for type 0 only
    // still gets the fallback's row for type 5. A row that disallows the type counts as found and
    // stops the search.
    if (auto provider = find_auth_provider(appid, auth_type))
        return provider;
    if (appid == kFallbackAppId)
        return std::nullopt;
    return find_auth_provider(kFallbackAppId, auth_type);
}

std::optional<AppSettings> SettingsManager::find_app_settings(std::string_view appid) {
    // The column reads below go by position from 0, while bound parameters count from 1. A column
    // added in the middle of this list shifts every read after it.
    SqliteStatement query(connection_,
                          "SELECT auth_mode, allow_find_friends, custom_anonymous_uid_mode, "
                          "anonymous_uid_prefix, max_peers, max_peers_per_game, "
                          "max_game_count,allow_change_master FROM app_settings WHERE appid = ?");
    query.bind_text(1, appid);
    if (!query.step())
        return std::nullopt;

    AppSettings settings;
    settings.appid = std::string(appid);
    // Stored integers are 64-bit; the limits and the mode keep their low 32 bits.
    settings.auth_mode = static_cast<std::int32_t>(query.column_int64(0));
    settings.allow_find_friends = query.column_int64(1) != 0;
    settings.custom_anonymous_uid_mode = clamp_uid_mode(query.column_int64(2));
    // A NULL prefix becomes an empty string.
    settings.anonymous_uid_prefix = query.column_text(3).value_or(std::string());
    settings.max_peers = static_cast<std::uint32_t>(query.column_int64(4));
    settings.max_peers_per_game = static_cast<std::uint32_t>(query.column_int64(5));
    // Lobby::create_game takes 0 as no limit.
    settings.max_game_count = static_cast<std::uint32_t>(query.column_int64(6));
    settings.allow_change_master = query.column_int64(7) != 0;
    return settings;
}

std::optional<AuthProvider> SettingsManager::find_auth_provider(std::string_view appid,
                                                                std::uint8_t auth_type) {
    SqliteStatement query(connection_,
                          "SELECT is_allowed, secret, auth_url FROM auth_providers WHERE appid = ? "
                          "AND auth_type = ?");
    query.bind_text(1, appid);
    query.bind_int64(2, auth_type);
    if (!query.step())
        return std::nullopt;

    AuthProvider provider;
    provider.appid = std::string(appid);
    provider.auth_type = auth_type;
    provider.is_allowed = query.column_int64(0) != 0;
    // Secret and URL stay optional, so a NULL column remains distinct from an empty text.
    provider.secret = query.column_text(1);
    provider.auth_url = query.column_text(2);
    return provider;
}

}  // namespace server
