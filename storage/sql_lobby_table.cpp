/*
 * Exposes a lobby's games to SQLite as a virtual table. While a statement is prepared,
 * lobby_best_index passes the offered constraints to plan_lobby_scan, which writes the accepted
 * ones as text such as "1=;0=;" and numbers their arguments in the same order. When a scan starts,
 * lobby_filter decodes that text alongside the argument values and collects the matching games
 * into the cursor; the next, eof, column and rowid callbacks then only walk that list. Writer and
 * reader must agree on symbols and order. Callbacks that can throw turn exceptions into SQLite
 * result codes, because none may cross into C code.
 */
#include "storage/sql_lobby_table.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "storage/sql_lobby_columns.hpp"
#include "storage/sql_lobby_condition.hpp"

namespace server {

namespace {

// SQLite hands the table back as the base struct it knows; deriving keeps the
// conversion a plain static_cast.
struct LobbyGamesTable : sqlite3_vtab {
    // Needed at each scan to read the connection's length limits.
    sqlite3* db{nullptr};
    const LobbyTableContext* context{nullptr};
};

// The complete result of one scan, collected before the first row is read. SQLite may filter the
// same cursor again, for instance in the inner loop of a join, so run_filter resets it each time.
struct LobbyGamesCursor : sqlite3_vtab_cursor {
    // Shared references keep the listed games alive until the cursor closes.
    std::vector<std::shared_ptr<const LobbyGameView>> games;
    // Index into games; a value equal to the size means the end.
    std::size_t position{0};
    std::size_t max_text_length{0};
    // Every accepted constraint except the first __id equality, which is used for the lookup
    // instead.
    std::vector<LobbyCondition> conditions;
    std::string scratch;
};

LobbyGamesTable& table_of(sqlite3_vtab* vtab) {
    return *static_cast<LobbyGamesTable*>(vtab);
}

LobbyGamesCursor& cursor_of(sqlite3_vtab_cursor* cursor) {
    return *static_cast<LobbyGamesCursor*>(cursor);
}

// SQLite releases zErrMsg with sqlite3_free, so the text has to come from sqlite3_mprintf. An
// earlier message is freed first, and the fixed format keeps percent signs in the detail from
// being interpreted.
void set_table_error(sqlite3_vtab* vtab, const char* prefix, const char* detail) {
    sqlite3_free(vtab->zErrMsg);
    vtab->zErrMsg = sqlite3_mprintf("%s%s", prefix, detail);
}

// Each operator gets a single character so that it can be split off the end of an index entry; '['
// stands for <= and ']' for >=. lobby_constraint_op has to understand the same symbols. '\0' marks
// an operator the table does not take.
char operator_symbol(unsigned char op) noexcept {
    switch (op) {
        case SQLITE_INDEX_CONSTRAINT_EQ:
            return '=';
        case SQLITE_INDEX_CONSTRAINT_GT:
            return '>';
        case SQLITE_INDEX_CONSTRAINT_LE:
            return '[';
        case SQLITE_INDEX_CONSTRAINT_LT:
            return '<';
        case SQLITE_INDEX_CONSTRAINT_GE:
            return ']';
        case SQLITE_INDEX_CONSTRAINT_LIKE:
            return 'L';
        case SQLITE_INDEX_CONSTRAINT_GLOB:
            return 'G';
        default:
            return '\0';
    }
}

bool is_comparison(unsigned char op) noexcept {
    const char symbol = operator_symbol(op);
    return symbol != '\0' && symbol != 'L' && symbol != 'G';
}

// Answers true for unusable offers and for LIKE and GLOB, where collation does not decide: the
// planner refuses the former anyway. sqlite3_vtab_collation may only be called while best-index is
// running.
bool has_own_collation(sqlite3_index_info* info, int constraint) {
    const auto& offered = info->aConstraint[constraint];
    if (!offered.usable || !is_comparison(offered.op))
        return true;
    const char* collation = sqlite3_vtab_collation(info, constraint);
    const char* own = offered.iColumn == kLobbyIdColumn ? "BINARY" : "NOCASE";
    return collation != nullptr && sqlite3_stricmp(collation, own) == 0;
}

std::size_t connection_limit(sqlite3* db, int limit) {
    const int value = sqlite3_limit(db, limit, -1);
    return value > 0 ? static_cast<std::size_t>(value) : 0;
}

// The integer 5 gives integer 5, real 5.0 and text "5"; the float 2.5 gives real 2.5, integer 2
// and text "2.5". A text "5" sets neither number flag. NULL returns the argument as constructed.
LobbyConstraintArgument read_argument(sqlite3_value* value) {
    LobbyConstraintArgument argument;
    const int type = sqlite3_value_type(value);
    if (type == SQLITE_NULL)
        return argument;
    argument.is_null = false;
    if (type == SQLITE_INTEGER) {
        argument.is_integer = true;
        argument.integer = sqlite3_value_int64(value);
        argument.real = static_cast<double>(argument.integer);
    } else if (type == SQLITE_FLOAT) {
        argument.is_real = true;
        argument.real = sqlite3_value_double(value);
        argument.integer = sqlite3_value_int64(value);
    }
    // Read after the number: asking for the text may add a text form.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    // The value is not NULL here, so a missing text is treated as running out of memory.
    if (text == nullptr)
        throw std::bad_alloc();
    argument.text.assign(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
    return argument;
}

struct IndexEntry {
    int column;
    LobbyConstraintOp op;
};

// One "<column><operator>" entry of the index text that best-index wrote.
IndexEntry parse_index_entry(std::string_view entry) {
    // The entry must not be empty, which run_filter ensures. For "10]" the operator is ']' and the
    // digits "10" name column 10.
    const std::optional<LobbyConstraintOp> op = lobby_constraint_op(entry.back());
    int column = -1;
    const std::string_view digits = entry.substr(0, entry.size() - 1);
    // Parsing must use up all the digits, so "1x=" is refused, as is "=" without a column.
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), column);
    if (!op || parsed.ec != std::errc() || parsed.ptr != digits.data() + digits.size() ||
        column < 0 || column >= kLobbyColumnCount)
        throw std::runtime_error("vtFilter: malformed index entry");
    return {column, *op};
}

// Collects the games for which every condition holds.
class MatchingGames final : public LobbyGameVisitor {
public:
    MatchingGames(LobbyGamesCursor& cursor, LikeMatchBudget* like_budget)
        : cursor_(cursor), like_budget_(like_budget) {}

    void visit(std::shared_ptr<const LobbyGameView>&& game) override {
        // A null game, as an id lookup may produce, adds no row.
        if (game == nullptr)
            return;
        for (const LobbyCondition& condition : cursor_.conditions) {
            // The first failing condition ends the check. LikeBudgetExhausted passes through here
            // and stops the whole scan.
            if (!lobby_condition_holds(condition, *game, cursor_.max_text_length, cursor_.scratch,
                                       like_budget_))
                return;
        }
        // The reference is moved only now, because the conditions above still read the game
        // through it.
        cursor_.games.push_back(std::move(game));
    }

private:
    LobbyGamesCursor& cursor_;
    LikeMatchBudget* like_budget_;
};

int lobby_connect(sqlite3* db, void* client_data, int, const char* const*, sqlite3_vtab** out,
                  char** error) {
    try {
        // The declared order fixes the column numbers used everywhere here: 0 is __id and 1 to 10
        // are C0 to C9.
        const int rc = sqlite3_declare_vtab(db, kLobbyGamesSchema);
        if (rc != SQLITE_OK)
            return rc;
        // make_unique zeroes the base struct, so zErrMsg starts as null and set_table_error can
        // free it. After release the table belongs to SQLite until lobby_disconnect.
        auto table = std::make_unique<LobbyGamesTable>();
        table->db = db;
        table->context = static_cast<const LobbyTableContext*>(client_data);
        *out = table.release();
        return SQLITE_OK;
    } catch (const std::exception& e) {
        *error = sqlite3_mprintf("C++ Exception: %s", e.what());
    } catch (...) {
        *error = sqlite3_mprintf("Unknown C++ exception in vtConnect");
    }
    return SQLITE_ERROR;
}

int lobby_disconnect(sqlite3_vtab* vtab) {
    // The base struct has no virtual destructor, so the delete has to go through the derived type.
    delete &table_of(vtab);
    return SQLITE_OK;
}

int lobby_best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
    try {
        std::vector<LobbyConstraintOffer> offers(static_cast<std::size_t>(info->nConstraint));
        for (int i = 0; i < info->nConstraint; ++i) {
            const auto& constraint = info->aConstraint[i];
            const bool usable = constraint.usable != 0;
            // An IN list arrives as an equality; it stays with SQLite.
            const bool is_in = usable && constraint.op == SQLITE_INDEX_CONSTRAINT_EQ &&
                               sqlite3_vtab_in(info, i, -1) != 0;
            // Offers keep SQLite's constraint positions, so that the plan's answers can be written
            // back by the same index.
            offers[static_cast<std::size_t>(i)] = {constraint.iColumn, constraint.op, usable, is_in,
                                                   has_own_collation(info, i)};
        }
        const LobbyScanPlan plan = plan_lobby_scan(offers);
        for (int i = 0; i < info->nConstraint; ++i) {
            const int position = plan.argument_index[static_cast<std::size_t>(i)];
            if (position > 0) {
                info->aConstraintUsage[i].argvIndex = position;
                // Tells SQLite that it need not test the constraint again, so the table's own
                // check has to be exact: a game let through wrongly could end up in the result.
                info->aConstraintUsage[i].omit = 1;
            }
        }
        if (!plan.index_text.empty()) {
            // needToFreeIdxStr makes SQLite release the text with sqlite3_free, hence its own
            // allocator. The extra byte holds the terminating zero.
            auto* text = static_cast<char*>(sqlite3_malloc64(plan.index_text.size() + 1));
            if (text == nullptr)
                return SQLITE_NOMEM;
            std::memcpy(text, plan.index_text.c_str(), plan.index_text.size() + 1);
            info->idxStr = text;
            info->needToFreeIdxStr = 1;
        }
        // Only informs SQLite: lobby_filter ignores the number and recognises the id lookup from
        // the index text.
        info->idxNum = plan.index_number;
        info->estimatedCost = plan.estimated_cost;
        return SQLITE_OK;
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    } catch (const std::exception& e) {
        set_table_error(vtab, "C++ Exception: ", e.what());
    } catch (...) {
        set_table_error(vtab, "Unknown C++ exception in vtBestIndex", "");
    }
    return SQLITE_ERROR;
}

int lobby_open(sqlite3_vtab*, sqlite3_vtab_cursor** out) {
    auto* cursor = new (std::nothrow) LobbyGamesCursor();
    if (cursor == nullptr)
        return SQLITE_NOMEM;
    *out = cursor;
    return SQLITE_OK;
}

int lobby_close(sqlite3_vtab_cursor* cursor) {
    // Also drops the cursor's references to its games.
    delete &cursor_of(cursor);
    return SQLITE_OK;
}

// Pairs the n-th index entry with argv[n]. Failures leave as exceptions, which lobby_filter
// translates.
void run_filter(LobbyGamesTable& table, LobbyGamesCursor& cursor, const char* index_text, int argc,
                sqlite3_value** argv) {
    cursor.games.clear();
    cursor.position = 0;
    cursor.conditions.clear();
    cursor.max_text_length = connection_limit(table.db, SQLITE_LIMIT_LENGTH);
    const std::size_t max_pattern_length =
        connection_limit(table.db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH);

    std::optional<LobbyConstraintArgument> id_equality;
    std::string_view entries = index_text != nullptr ? index_text : "";
    int next_argument = 0;
    while (!entries.empty()) {
        const std::size_t end = entries.find(';');
        const std::string_view entry = entries.substr(0, end);
        // Without a separator the whole rest is removed; npos + 1 would wrap to 0 and the loop
        // would never end.
        entries.remove_prefix(end == std::string_view::npos ? entries.size() : end + 1);
        if (entry.empty())
            continue;
        if (next_argument >= argc)
            throw std::runtime_error("vtFilter: constraint mismatch");
        const IndexEntry parsed = parse_index_entry(entry);
        LobbyConstraintArgument argument = read_argument(argv[next_argument++]);
        // The first id equality picks the game directly; any further one is
        // checked like every other condition.
        if (parsed.column == kLobbyIdColumn && parsed.op == LobbyConstraintOp::Equal &&
            !id_equality) {
            // Only remembered here, since later entries may still add conditions that the game
            // must meet.
            id_equality = std::move(argument);
            continue;
        }
        // SQLite's own LIKE and GLOB refuse such patterns too: their matching
        // time grows with pattern length times text length.
        if ((parsed.op == LobbyConstraintOp::Like || parsed.op == LobbyConstraintOp::Glob) &&
            argument.text.size() > max_pattern_length)
            throw std::runtime_error("LIKE or GLOB pattern too complex");
        cursor.conditions.push_back({parsed.column, parsed.op, std::move(argument)});
    }

    // The conditions must be complete before the first visit. For "__id = 'a' AND C0 = 'x'" the
    // lookup fetches game a, and visit still tests C0.
    MatchingGames matching(cursor, table.context->like_budget);
    if (id_equality) {
        // A comparison with NULL is never true, so the scan yields no rows.
        if (!id_equality->is_null)
            matching.visit(table.context->source->find_live_game(id_equality->text));
        return;
    }
    table.context->source->for_each_live_game(matching);
}

int lobby_filter(sqlite3_vtab_cursor* base, int, const char* index_text, int argc,
                 sqlite3_value** argv) {
    LobbyGamesCursor& cursor = cursor_of(base);
    try {
        // LikeBudgetExhausted is a std::exception too, so its handler has to stand first;
        // otherwise it would be reported as an ordinary table error.
        run_filter(table_of(base->pVtab), cursor, index_text, argc, argv);
        return SQLITE_OK;
    } catch (const LikeBudgetExhausted&) {
        // Ends the statement the way the step budget does.
        cursor.games.clear();
        return SQLITE_INTERRUPT;
    } catch (const std::exception& e) {
        set_table_error(base->pVtab, "C++ Exception: ", e.what());
    } catch (...) {
        set_table_error(base->pVtab, "Unknown C++ exception in vtFilter", "");
    }
    // Games gathered before the failure are dropped, so no partial result remains in the cursor.
    cursor.games.clear();
    return SQLITE_ERROR;
}

int lobby_next(sqlite3_vtab_cursor* base) {
    // Needs no bounds check, as SQLite advances only while lobby_eof returns 0.
    ++cursor_of(base).position;
    return SQLITE_OK;
}

int lobby_eof(sqlite3_vtab_cursor* base) {
    const LobbyGamesCursor& cursor = cursor_of(base);
    // With no matching games this is true at once, at position 0.
    return cursor.position >= cursor.games.size() ? 1 : 0;
}

int lobby_column(sqlite3_vtab_cursor* base, sqlite3_context* context, int column) {
    const LobbyGamesCursor& cursor = cursor_of(base);
    try {
        if (cursor.position >= cursor.games.size()) {
            sqlite3_result_null(context);
            return SQLITE_OK;
        }
        const LobbyColumnValue value =
            read_lobby_column(*cursor.games[cursor.position], column, cursor.max_text_length);
        switch (value.kind) {
            case LobbyColumnValue::Kind::Null:
                sqlite3_result_null(context);
                break;
            case LobbyColumnValue::Kind::Integer:
                sqlite3_result_int64(context, value.integer);
                break;
            case LobbyColumnValue::Kind::Text:
                // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because value is
                // destroyed on return.
                sqlite3_result_text64(context, value.text.data(), value.text.size(),
                                      SQLITE_TRANSIENT, SQLITE_UTF8);
                break;
        }
        return SQLITE_OK;
    } catch (...) {
        sqlite3_result_error(context, "C++ exception in vtColumn", -1);
        return SQLITE_ERROR;
    }
}

// The row id is the position in this scan plus one, so it does not identify a game: the same game
// may get another number in the next scan.
int lobby_rowid(sqlite3_vtab_cursor* base, sqlite3_int64* rowid) {
    const LobbyGamesCursor& cursor = cursor_of(base);
    *rowid =
        cursor.position < cursor.games.size() ? static_cast<sqlite3_int64>(cursor.position) + 1 : 0;
    return SQLITE_OK;
}

// Read-only: no update, transaction or rename operations.
const sqlite3_module kLobbyGamesModule = {
    .iVersion = 0,
    .xCreate = lobby_connect,
    .xConnect = lobby_connect,
    .xBestIndex = lobby_best_index,
    .xDisconnect = lobby_disconnect,
    .xDestroy = lobby_disconnect,
    .xOpen = lobby_open,
    .xClose = lobby_close,
    .xFilter = lobby_filter,
    .xNext = lobby_next,
    .xEof = lobby_eof,
    .xColumn = lobby_column,
    .xRowid = lobby_rowid,
    .xUpdate = nullptr,
    .xBegin = nullptr,
    .xSync = nullptr,
    .xCommit = nullptr,
    .xRollback = nullptr,
    .xFindFunction = nullptr,
    .xRename = nullptr,
    .xSavepoint = nullptr,
    .xRelease = nullptr,
    .xRollbackTo = nullptr,
    .xShadowName = nullptr,
};

}  // namespace

// For the offers C0 = ?, C1 IN (...) and __id = ?, argument_index becomes {1, 0, 2}, index_text
// "1=;0=;", index_number 1 and the cost 1.0.
LobbyScanPlan plan_lobby_scan(std::span<const LobbyConstraintOffer> offers) {
    LobbyScanPlan plan;
    plan.argument_index.assign(offers.size(), 0);
    int next_argument = 1;
    bool id_equality = false;
    for (std::size_t i = 0; i < offers.size(); ++i) {
        const LobbyConstraintOffer& offer = offers[i];
        const char symbol = operator_symbol(offer.op);
        // A refused offer keeps argument index 0, and SQLite tests it on the returned rows. The
        // range check also excludes the row id, which SQLite presents as column -1.
        if (!offer.usable || offer.is_in || !offer.own_collation || symbol == '\0' ||
            offer.column < 0 || offer.column >= kLobbyColumnCount)
            continue;
        // Counts accepted offers only, because SQLite expects argument positions to run from 1
        // without gaps.
        plan.argument_index[i] = next_argument++;
        plan.index_text += std::to_string(offer.column);
        plan.index_text += symbol;
        plan.index_text += ';';
        if (offer.column == kLobbyIdColumn && symbol == '=')
            id_equality = true;
    }
    plan.index_number = id_equality ? 1 : 0;
    // The values matter only relative to each other: they make SQLite prefer a plan with the id
    // lookup over a full scan.
    plan.estimated_cost = id_equality ? 1.0 : 1000.0;
    return plan;
}

// No destructor is passed, so SQLite never frees the context, and the caller keeps ownership.
int register_lobby_games_module(sqlite3* db, const LobbyTableContext& context) {
    // SQLite's client data is untyped; the table only ever reads through it.
    return sqlite3_create_module_v2(db, "LobbyGames", &kLobbyGamesModule,
                                    const_cast<LobbyTableContext*>(&context), nullptr);
}

}  // namespace server
