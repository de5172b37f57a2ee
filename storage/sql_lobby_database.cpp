/*
 * Runs lobby filters as SQL against an in-memory database whose single virtual table lists the
 * live games. The constructor creates the table first and then narrows what the connection may do.
 * Each query sets its step limit, checks and splits the filter, and runs the pieces in turn until
 * one yields ids. The LIKE budget is shared between this object, the table and the registered LIKE
 * and GLOB functions, so all of them draw on the allowance that is reset before a piece runs.
 */
#include "storage/sql_lobby_database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>

#include "storage/database_error.hpp"
#include "storage/sql_lobby_error.hpp"
#include "storage/sql_lobby_filter.hpp"
#include "storage/sql_lobby_table.hpp"

namespace server {

namespace {

// The filter piece goes between these two texts. Their lengths also count towards the SQL length
// limit set in the constructor, so changing them adjusts that limit too.
constexpr std::string_view kStatementHead = "SELECT __id FROM Games WHERE (";
constexpr std::string_view kStatementTail = ") LIMIT 100;";

// The only functions a filter may call, by SQLite's name for them.
constexpr std::array<const char*, 11> kAllowedFunctions = {
    "like", "glob", "lower", "upper", "ifnull", "coalesce", "abs", "length", "count", "min", "max"};

// Translates the connection's DatabaseError into SqlLobbyError, so that callers of the constructor
// see one kind of failure for all of its steps.
SqliteConnection open_memory_database() {
    try {
        return SqliteConnection(":memory:",
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    } catch (const DatabaseError& e) {
        throw SqlLobbyError(std::string("Failed to create SQLite DB for SQL lobby: ") +
                            sqlite3_errstr(e.sqlite_code()));
    }
}

// Reads and plain SELECTs are allowed; a function call only for the listed
// functions. Everything else (PRAGMA, ATTACH, writes, recursive queries,
// unnamed calls) is refused while the statement is prepared.
int authorize(void*, int action, const char*, const char* function_name, const char*, const char*) {
    switch (action) {
        case SQLITE_READ:
        case SQLITE_SELECT:
            return SQLITE_OK;
        case SQLITE_FUNCTION:
            if (function_name != nullptr &&
                std::any_of(
                    kAllowedFunctions.begin(), kAllowedFunctions.end(),
                    [&](const char* allowed) { return std::strcmp(allowed, function_name) == 0; }))
                return SQLITE_OK;
            return SQLITE_DENY;
        default:
            return SQLITE_DENY;
    }
}

// A nonzero result tells SQLite to abandon the running statement, whose step then returns
// SQLITE_INTERRUPT. The first call already ends it, so the handler's interval is the whole step
// allowance.
int interrupt_statement(void*) {
    return 1;
}

struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};

tarko::ser::Result<std::vector<std::string>> query_error(std::string text) {
    return tarko::ser::Error(tarko::ser::ErrorCode::Invalid, std::move(text));
}

}  // namespace

// The order of the steps matters: the module must be registered before the table can be created,
// and the table must exist before the connection turns read-only. The context holds the addresses
// of `games` and of like_budget_, so the game source must outlive this object.
SqlLobbyDatabase::SqlLobbyDatabase(const LobbyGameSource& games)
    : games_(&games), table_context_{&games, &like_budget_}, connection_(open_memory_database()) {
    sqlite3* db = connection_.handle();
    if (register_lobby_games_module(db, table_context_) != SQLITE_OK)
        throw SqlLobbyError("Failed to register LobbyGames virtual table module: " +
                            connection_.last_error_message());
    std::string message;
    if (!connection_.try_execute("CREATE VIRTUAL TABLE Games USING LobbyGames;", &message))
        throw SqlLobbyError("Failed to initialize Virtual Table for SQL lobby: " + message);
    if (!connection_.try_execute("PRAGMA query_only = ON;", &message))
        throw SqlLobbyError("Failed to set database to read-only: " + message);

    // load_extension() is refused by the authorizer already; switching it off
    // on the connection keeps it off even if that list ever grows.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // Defensive mode makes SQLite refuse SQL features that could deliberately corrupt the database
    // file, such as direct writes to shadow tables.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);

    // These limits apply to this connection only. The SQL length is the longest accepted filter
    // plus the fixed head and tail, so a filter of exactly kMaxFilterLength still fits.
    sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, kMaxExpressionDepth);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kMaxTextLength);
    sqlite3_limit(
        db, SQLITE_LIMIT_SQL_LENGTH,
        static_cast<int>(kMaxFilterLength + kStatementHead.size() + kStatementTail.size()));
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, kMaxLikePatternLength);
    sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 2);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);

    // Registered on the connection with like_budget_, so that matches SQLite evaluates itself are
    // charged like those the table checks.
    if (register_budgeted_like_functions(db, like_budget_) != SQLITE_OK)
        throw SqlLobbyError("Failed to register LIKE and GLOB for SQL lobby: " +
                            connection_.last_error_message());

    sqlite3_set_authorizer(db, authorize, nullptr);
}

// Gives each game entry a fixed number of steps, with kMinimumSteps as the floor for short or
// empty lists. Comparing with INT_MAX divided by the factor first keeps the product within int,
// the type the progress handler takes.
int SqlLobbyDatabase::step_budget(std::size_t entries) noexcept {
    constexpr auto kMaxEntries = static_cast<std::size_t>(INT_MAX / kStepsPerGameEntry);
    if (entries > kMaxEntries)
        return INT_MAX;
    const auto steps = static_cast<std::int64_t>(entries) * kStepsPerGameEntry;
    return static_cast<int>(std::max(steps, kMinimumSteps));
}

// An empty list means that nothing matched or that the filter had no pieces; refusals and SQLite
// failures come back as an error instead. All checks cover the whole filter before the first piece
// runs, so a bad later piece is refused even if an earlier one would have matched.
tarko::ser::Result<std::vector<std::string>> SqlLobbyDatabase::sql_query(std::string_view filter) {
    const int steps = step_budget(games_->game_entry_count());
    // Set again for each query, because the allowance follows the current number of game entries.
    sqlite3_progress_handler(connection_.handle(), steps, interrupt_statement, nullptr);

    // No piece of a longer filter could be prepared; refusing it here also
    // keeps the keyword search short.
    if (filter.size() > kMaxFilterLength)
        return query_error("SQL preparation failed: statement too long");

    const SqlFilterPieces pieces = split_sql_filter(filter);
    if (pieces.count == 0)
        return std::vector<std::string>{};
    if (pieces.count > SqlFilterPieces::kMaxCuts)
        return query_error("There may be no more than 3 SQL queries at a time");
    if (contains_excluded_keyword(filter))
        return query_error("SQL filter contains excluded keywords.");

    std::vector<std::string> ids;
    for (const std::string_view piece : pieces) {
        if (piece.empty())
            continue;
        // Each piece starts with a full allowance, so an expensive first piece does not use up
        // that of its fallback.
        like_budget_.reset(static_cast<std::uint64_t>(steps) * LikeMatchBudget::kUnitsPerStep);
        if (std::optional<std::string> error = run_piece(piece, ids))
            return query_error(std::move(*error));
        // Later pieces are fallbacks for when nothing matched.
        if (!ids.empty())
            break;
    }
    return ids;
}

// Appends the ids found by one piece to `ids` and returns nothing on success or the error text on
// failure. Rows read before a failure stay in `ids`, but sql_query then returns only the error.
std::optional<std::string> SqlLobbyDatabase::run_piece(std::string_view piece,
                                                       std::vector<std::string>& ids) {
    std::string sql;
    sql.reserve(kStatementHead.size() + piece.size() + kStatementTail.size());
    sql.append(kStatementHead).append(piece).append(kStatementTail);

    sqlite3* db = connection_.handle();
    sqlite3_stmt* raw = nullptr;
    const int prepared =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    // Takes ownership before the result is checked, so the statement is finalized on each way out.
    const std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw);
    if (prepared != SQLITE_OK)
        return "SQL preparation failed: " + connection_.last_error_message();
    // SQLite reports success with a null statement when the text holds nothing to run; that counts
    // as no rows.
    if (statement == nullptr)
        return std::nullopt;

    // The row cap is kept here and not only by the statement's LIMIT: a piece
    // can comment out the rest of the statement text.
    std::size_t rows = 0;
    int rc = SQLITE_DONE;
    while (rows < kMaxIdsPerPiece) {
        rc = sqlite3_step(statement.get());
        if (rc != SQLITE_ROW)
            break;
        // Counted before the null check, so rows without an id use up the cap too and cannot
        // prolong the loop.
        ++rows;
        if (sqlite3_column_type(statement.get(), 0) == SQLITE_NULL)
            continue;
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
        // The column is known not to be NULL, so a null pointer here means that SQLite ran out of
        // memory while producing the text.
        if (text == nullptr)
            return std::string("SQL execution failed: ") + sqlite3_errstr(SQLITE_NOMEM);
        // The byte count is asked for after the text, since fetching the text may convert the
        // value. With an explicit length, an id containing a NUL byte is kept whole.
        ids.emplace_back(text, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0)));
    }
    // SQLITE_ROW remains when the row cap ended the loop and SQLITE_DONE when the rows ran out;
    // both are success. Anything else, including the interrupt from the step limit, becomes an
    // error.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return std::string("SQL execution failed: ") + sqlite3_errstr(rc);
    return std::nullopt;
}

}  // namespace server
