#include "storage/sqlite_statement.hpp"

#include <sqlite3.h>

#include <limits>

#include "storage/database_error.hpp"
#include "storage/sqlite_connection.hpp"

namespace server {

void SqliteStatement::Finalizer::operator()(sqlite3_stmt* statement) const noexcept {
    sqlite3_finalize(statement);
}

SqliteStatement::SqliteStatement(SqliteConnection& connection, std::string_view sql)
    : connection_(&connection) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw DatabaseError("SQL text too long", SQLITE_TOOBIG);
    }
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(connection.handle(), sql.data(), static_cast<int>(sql.size()),
                                      &raw, nullptr);
    statement_.reset(raw);
    if (rc != SQLITE_OK)
        fail();
    // Whitespace or comments only: SQLite prepares nothing.
    if (raw == nullptr)
        throw DatabaseError("empty SQL statement", SQLITE_MISUSE);
}

void SqliteStatement::bind_text(int index, std::string_view value) {
    // The 64-bit variant takes any length; SQLite itself refuses texts above
    // its own limit with SQLITE_TOOBIG.
    const int rc = sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK)
        fail();
}

void SqliteStatement::bind_int64(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(statement_.get(), index, value);
    if (rc != SQLITE_OK)
        fail();
}

void SqliteStatement::bind_null(int index) {
    const int rc = sqlite3_bind_null(statement_.get(), index);
    if (rc != SQLITE_OK)
        fail();
}

bool SqliteStatement::step() {
    const int rc = sqlite3_step(statement_.get());
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail();
}

std::int64_t SqliteStatement::column_int64(int index) const {
    return sqlite3_column_int64(statement_.get(), index);
}

std::optional<std::string> SqliteStatement::column_text(int index) const {
    if (sqlite3_column_type(statement_.get(), index) == SQLITE_NULL)
        return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_.get(), index));
    // A non-NULL value whose text could not be produced: out of memory.
    if (text == nullptr)
        throw DatabaseError(sqlite3_errstr(SQLITE_NOMEM), SQLITE_NOMEM);
    // Length from SQLite, not strlen: the text may hold zero bytes.
    const int length = sqlite3_column_bytes(statement_.get(), index);
    return std::string(text, static_cast<std::size_t>(length));
}

void SqliteStatement::fail() const {
    throw DatabaseError(connection_->last_error_message(), connection_->last_error_code());
}

}  // namespace server
