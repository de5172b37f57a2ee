#include "storage/sqlite_connection.hpp"

#include <sqlite3.h>

#include "storage/database_error.hpp"

namespace server {

void SqliteConnection::Closer::operator()(sqlite3* db) const noexcept {
    // close_v2 never leaves the handle half-open, even if a statement were
    // still alive: the connection then closes once that statement is gone.
    sqlite3_close_v2(db);
}

SqliteConnection::SqliteConnection(const std::string& path, int open_flags) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, open_flags, nullptr);
    // SQLite may hand out a handle even when opening failed; owning it right
    // away closes it on every path.
    db_.reset(raw);
    if (rc != SQLITE_OK || raw == nullptr) {
        db_.reset();
        throw DatabaseError("can't connect database", rc);
    }
}

void SqliteConnection::execute(const char* sql) {
    std::string message;
    if (!try_execute(sql, &message))
        throw DatabaseError(message, last_error_code());
}

bool SqliteConnection::try_execute(const char* sql, std::string* error_message) noexcept {
    char* raw_message = nullptr;
    const int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &raw_message);
    if (rc == SQLITE_OK)
        return true;
    if (error_message != nullptr) {
        try {
            *error_message = raw_message != nullptr ? raw_message : sqlite3_errstr(rc);
        } catch (...) {
            // Out of memory while copying the text: the failure itself is
            // still reported through the return value.
        }
    }
    sqlite3_free(raw_message);
    return false;
}

std::string SqliteConnection::last_error_message() const {
    return sqlite3_errmsg(db_.get());
}

int SqliteConnection::last_error_code() const noexcept {
    return sqlite3_errcode(db_.get());
}

}  // namespace server
