#pragma once
// The private query database of one SQL lobby: an in-memory SQLite
// connection that holds no data, only the table "Games" over the lobby's live
// games. Clients write the filters, so the connection is locked down: read
// only, a short list of allowed functions, small limits and a work budget for
// every statement.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ser/result.hpp"
#include "storage/lobby_games.hpp"
#include "storage/sql_lobby_like.hpp"
#include "storage/sql_lobby_table.hpp"
#include "storage/sqlite_connection.hpp"

namespace server {

class SqlLobbyDatabase {
public:
    // Virtual-machine steps a statement may take per entry of the game list.
    static constexpr std::int64_t kStepsPerGameEntry = 140;
    // A lobby with few (or no) entries still gets this many steps, so that no
    // statement ever runs unbounded and ordinary filters fit in small lobbies.
    static constexpr std::int64_t kMinimumSteps = 100 * kStepsPerGameEntry;
    // Ids listed per filter piece.
    static constexpr std::size_t kMaxIdsPerPiece = 100;
    // Longest filter accepted, in bytes; also bounds the keyword search.
    static constexpr std::size_t kMaxFilterLength = 4096;
    static constexpr int kMaxExpressionDepth = 20;
    static constexpr int kMaxTextLength = 4096;
    static constexpr int kMaxLikePatternLength = 64;

    // Prepares the database over `games`, which must outlive it. Throws
    // SqlLobbyError with the failing step's text.
    explicit SqlLobbyDatabase(const LobbyGameSource& games);

    SqlLobbyDatabase(const SqlLobbyDatabase&) = delete;
    SqlLobbyDatabase& operator=(const SqlLobbyDatabase&) = delete;
    SqlLobbyDatabase(SqlLobbyDatabase&&) = delete;
    SqlLobbyDatabase& operator=(SqlLobbyDatabase&&) = delete;
    ~SqlLobbyDatabase() = default;

    // The ids of the games matching `filter`: up to three conditions split at
    // ";", where each later one is tried only when the earlier ones matched
    // nothing; at most kMaxIdsPerPiece ids. An error carries the text for the
    // client.
    tarko::ser::Result<std::vector<std::string>> sql_query(std::string_view filter);

    // The progress budget a statement gets with `entries` in the game list.
    static int step_budget(std::size_t entries) noexcept;

private:
    // Runs one piece, appending the ids it lists; the error text when it fails.
    std::optional<std::string> run_piece(std::string_view piece, std::vector<std::string>& ids);

    const LobbyGameSource* games_;
    // Both are reached through the connection, so they are declared first
    // and outlive it.
    LikeMatchBudget like_budget_;
    LobbyTableContext table_context_;
    SqliteConnection connection_;
};

}  // namespace server
