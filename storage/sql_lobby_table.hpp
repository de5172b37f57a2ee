#pragma once
// The read-only virtual table "LobbyGames": its rows are the live games of
// one lobby, produced on demand at every scan. Constraints SQLite can hand
// over are checked by the table itself; an equality on __id looks the game up
// directly instead of scanning.

#include <span>
#include <string>
#include <vector>

#include "storage/lobby_games.hpp"
#include "storage/sql_lobby_like.hpp"

struct sqlite3;

namespace server {

inline constexpr const char* kLobbyGamesSchema =
    "CREATE TABLE x(__id TEXT, C0 COLLATE NOCASE, C1 COLLATE NOCASE, C2 COLLATE NOCASE, "
    "C3 COLLATE NOCASE, C4 COLLATE NOCASE, C5 COLLATE NOCASE, C6 COLLATE NOCASE, "
    "C7 COLLATE NOCASE, C8 COLLATE NOCASE, C9 COLLATE NOCASE);";

// One constraint as SQLite offers it to the planner.
struct LobbyConstraintOffer {
    int column{0};
    unsigned char op{0};  // SQLITE_INDEX_CONSTRAINT_*
    bool usable{false};
    bool is_in{false};  // an IN list that SQLite presents as an equality
    // False when the comparison asks for a collation other than the column's
    // own (BINARY for __id, NOCASE for C0..C9), e.g. "C0 = 'x' COLLATE
    // BINARY"; the table compares only the column's own way.
    bool own_collation{true};
};

// Constraints are taken when usable, on columns 0..10, with one of the
// operators =, >, <=, <, >=, LIKE, GLOB; IN lists and comparisons under a
// foreign collation stay with SQLite.
// What the planner answers: for each offer its argument position (0 = not
// taken), the index text ("<column><operator>;" per taken constraint), the
// index number (1 with an __id equality) and the estimated cost.
struct LobbyScanPlan {
    std::vector<int> argument_index;
    std::string index_text;
    int index_number{0};
    double estimated_cost{1000.0};
};

LobbyScanPlan plan_lobby_scan(std::span<const LobbyConstraintOffer> offers);

// What every table of the module reads from: the lobby's games and the LIKE
// allowance of the running statement (null: none kept).
struct LobbyTableContext {
    const LobbyGameSource* source{nullptr};
    LikeMatchBudget* like_budget{nullptr};
};

// Registers the module "LobbyGames" on `db`. `context` must outlive the
// connection. Returns SQLite's result code.
int register_lobby_games_module(sqlite3* db, const LobbyTableContext& context);

}  // namespace server
