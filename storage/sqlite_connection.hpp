#pragma once
// Owning handle of one SQLite connection. Closing happens in the destructor;
// statements made from the connection must not outlive it.

#include <memory>
#include <string>

struct sqlite3;

namespace server {

class SqliteConnection {
public:
    // Opens `path` with SQLite's open flags. On failure nothing stays open and
    // DatabaseError("can't connect database") is thrown.
    SqliteConnection(const std::string& path, int open_flags);

    SqliteConnection(SqliteConnection&&) noexcept = default;
    SqliteConnection& operator=(SqliteConnection&&) noexcept = default;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection() = default;

    // Runs a fixed SQL script (no outside input) in one go. Throws
    // DatabaseError with SQLite's message when any statement of it fails.
    void execute(const char* sql);

    // Same as execute without throwing: false on failure, with SQLite's
    // message stored in `error_message` when given. For clean-up paths.
    bool try_execute(const char* sql, std::string* error_message = nullptr) noexcept;

    // SQLite's text for the latest failure on this connection.
    std::string last_error_message() const;
    int last_error_code() const noexcept;

    sqlite3* handle() const noexcept { return db_.get(); }

private:
    struct Closer {
        void operator()(sqlite3* db) const noexcept;
    };
    std::unique_ptr<sqlite3, Closer> db_;
};

}  // namespace server
