#pragma once
// The one exception type of the settings database: a connection that cannot
// be opened, a failed migration, or a query that SQLite refuses.

#include <stdexcept>
#include <string>

namespace server {

class DatabaseError : public std::runtime_error {
public:
    // `message` is the text shown to the operator; `sqlite_code` is SQLite's
    // result code when SQLite reported the failure, 0 otherwise.
    explicit DatabaseError(const std::string& message, int sqlite_code = 0)
        : std::runtime_error(message), sqlite_code_(sqlite_code) {}

    int sqlite_code() const noexcept { return sqlite_code_; }

private:
    int sqlite_code_;
};

}  // namespace server
