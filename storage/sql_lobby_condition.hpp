#pragma once
// One condition that the lobby query table checks itself while it lists
// games, instead of handing every game to SQLite: "C1 > 5", "C0 LIKE 'g%'".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/lobby_games.hpp"
#include "storage/sql_lobby_like.hpp"

namespace server {

// The operator characters as they stand in the table's index text.
enum class LobbyConstraintOp : char {
    Equal = '=',
    Greater = '>',
    LessEqual = '[',
    Less = '<',
    GreaterEqual = ']',
    Like = 'L',
    Glob = 'G',
};

std::optional<LobbyConstraintOp> lobby_constraint_op(char symbol) noexcept;

// The right-hand side of a condition as SQLite handed it over.
struct LobbyConstraintArgument {
    bool is_null{true};
    bool is_integer{false};
    bool is_real{false};
    std::int64_t integer{0};
    double real{0.0};
    std::string text;  // empty for NULL

    bool numeric() const noexcept { return is_integer || is_real; }
};

struct LobbyCondition {
    int column{0};
    LobbyConstraintOp op{LobbyConstraintOp::Equal};
    LobbyConstraintArgument argument;
};

// Whether `condition` holds for `game`. A NULL argument, and a column that
// reads as NULL, never hold. Two numbers compare as numbers; otherwise the
// texts compare ignoring ASCII case; LIKE and GLOB use SQLite's own matchers
// and are charged to `like_budget` first (throws LikeBudgetExhausted when it
// is spent; null means no allowance is kept). `scratch` is reused between
// calls to avoid allocating per game.
bool lobby_condition_holds(const LobbyCondition& condition, const LobbyGameView& game,
                           std::size_t max_text_length, std::string& scratch,
                           LikeMatchBudget* like_budget);

// Compares texts byte by byte with ASCII letters folded to lower case, like
// SQLite's NOCASE: negative, zero or positive as `a` sorts before, with or
// after `b`.
int compare_nocase(std::string_view a, std::string_view b) noexcept;

// Compares an integer with a real exactly (no rounding of either side).
int compare_integer_real(std::int64_t value, double real) noexcept;

}  // namespace server
