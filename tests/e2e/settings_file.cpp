/*
 * Lets the server's SettingsManager create the schema, destroys it, and then runs the caller's SQL
 * over a plain SQLite connection.
 */
#include "settings_file.hpp"

#include <sqlite3.h>

#include <stdexcept>

#include "storage/settings_manager.hpp"

namespace tarko::e2e {

void write_settings_database(const std::string& path, const std::string& sql) {
    { server::SettingsManager migrated(path + ":rw"); }
    sqlite3* db = nullptr;
    // SQLite usually hands out a handle even when opening fails, so it is closed on this path too.
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path);
    }
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string text = error ? error : "unknown error";
        sqlite3_free(error);
        sqlite3_close(db);
        throw std::runtime_error(text);
    }
    sqlite3_close(db);
}

}  // namespace tarko::e2e
