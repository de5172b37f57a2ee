#pragma once
// One prepared statement with positional parameters. Finalized in the
// destructor, so every way out of a query (row, no row, exception) releases it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3_stmt;

namespace server {

class SqliteConnection;

class SqliteStatement {
public:
    // Prepares `sql` (a fixed text; outside values go in through bind_*).
    // Throws DatabaseError with SQLite's message when preparing fails.
    SqliteStatement(SqliteConnection& connection, std::string_view sql);

    SqliteStatement(SqliteStatement&&) noexcept = default;
    SqliteStatement& operator=(SqliteStatement&&) noexcept = default;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement() = default;

    // Parameters are numbered from 1. Text is copied into the statement.
    void bind_text(int index, std::string_view value);
    void bind_int64(int index, std::int64_t value);
    void bind_null(int index);

    // Advances to the next row: true when a row is available, false when the
    // statement has finished. Throws DatabaseError on failure.
    bool step();

    // Columns of the current row, numbered from 0.
    std::int64_t column_int64(int index) const;
    // Absent when the column is NULL.
    std::optional<std::string> column_text(int index) const;

private:
    [[noreturn]] void fail() const;

    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const noexcept;
    };
    SqliteConnection* connection_;
    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
};

}  // namespace server
