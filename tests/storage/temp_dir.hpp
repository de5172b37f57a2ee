#pragma once
// A fresh directory per test (mkdtemp), removed with everything in it at the
// end, so tests may run in parallel without sharing file names.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/sqlite_connection.hpp"
#include "storage/sqlite_statement.hpp"

namespace server::testing_support {

class TempDir {
public:
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarko-storage-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "mkdtemp failed for " << pattern;
        }
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A plain read-write connection for setting up and inspecting files by hand.
inline SqliteConnection open_by_hand(const std::string& path) {
    return SqliteConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
}

inline void run_sql(const std::string& path, const char* sql) {
    auto connection = open_by_hand(path);
    connection.execute(sql);
}

// The first column of every row of `sql`, as integers.
inline std::vector<std::int64_t> int_column(const std::string& path, const char* sql) {
    auto connection = open_by_hand(path);
    SqliteStatement query(connection, sql);
    std::vector<std::int64_t> values;
    while (query.step())
        values.push_back(query.column_int64(0));
    return values;
}

// Every column of every row of `sql` as text ("NULL" for NULL), joined.
inline std::vector<std::string> text_rows(const std::string& path, const char* sql, int columns) {
    auto connection = open_by_hand(path);
    SqliteStatement query(connection, sql);
    std::vector<std::string> rows;
    while (query.step()) {
        std::string row;
        for (int i = 0; i < columns; ++i) {
            if (i > 0)
                row += "|";
            row += query.column_text(i).value_or("NULL");
        }
        rows.push_back(row);
    }
    return rows;
}

inline void set_mode(const std::string& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

}  // namespace server::testing_support
