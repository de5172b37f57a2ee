/*
 * Evaluates one column condition against one game without going through SQLite's expression
 * engine. The cell is read first and nulls are settled, then the operator chooses between a
 * pattern match, an equality test and an ordering. Orderings are expressed as a negative, zero or
 * positive number, which a single helper turns into the answer for the operator.
 */
#include "storage/sql_lobby_condition.hpp"

#include <sqlite3.h>

#include <charconv>
#include <cmath>

#include "storage/sql_lobby_columns.hpp"

namespace server {

std::optional<LobbyConstraintOp> lobby_constraint_op(char symbol) noexcept {
    switch (symbol) {
        case '=':
        case '>':
        case '[':
        case '<':
        case ']':
        case 'L':
        case 'G':
            // The enumerators have these characters as their values, so the cast is enough once
            // the symbol is known to be listed. A new operator needs a case here as well.
            return static_cast<LobbyConstraintOp>(symbol);
        default:
            return std::nullopt;
    }
}

namespace {

// Only A to Z change. Bytes from 0x80 up stay as they are and, being unsigned, sort after ASCII.
unsigned char fold(char c) noexcept {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte + ('a' - 'A')) : byte;
}

template <class T>
int three_way(T a, T b) noexcept {
    return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_numbers(std::int64_t value, const LobbyConstraintArgument& argument) noexcept {
    return argument.is_real ? compare_integer_real(value, argument.real)
                            : three_way(value, argument.integer);
}

// The default branch means equality. Like, Glob and Equal are handled earlier in
// lobby_condition_holds and do not arrive here from it.
bool holds_for_order(LobbyConstraintOp op, int order) noexcept {
    switch (op) {
        case LobbyConstraintOp::Greater:
            return order > 0;
        case LobbyConstraintOp::Less:
            return order < 0;
        case LobbyConstraintOp::GreaterEqual:
            return order >= 0;
        case LobbyConstraintOp::LessEqual:
            return order <= 0;
        default:
            return order == 0;
    }
}

}  // namespace

// The first differing folded byte decides; if there is none, the shorter text sorts first. "Abc"
// against "abD" gives -1 because c comes before d, and "ab" against "abc" gives -1 by length.
int compare_nocase(std::string_view a, std::string_view b) noexcept {
    const std::size_t common = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < common; ++i) {
        const unsigned char x = fold(a[i]);
        const unsigned char y = fold(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return three_way(a.size(), b.size());
}

// Converting the integer to double could round it: 9007199254740993 would become equal to
// 9007199254740992.0. Comparing whole parts as integers keeps the difference and returns 1. NaN
// sorts below every integer.
int compare_integer_real(std::int64_t value, double real) noexcept {
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (std::isnan(real))
        return 1;
    // The bounds differ on purpose: 2^63 is one more than the largest int64, while -2^63 is itself
    // an int64 and may go on to the conversion.
    if (real >= kTwoTo63)
        return -1;
    if (real < -kTwoTo63)
        return 1;
    // Within the int64 range the whole part converts exactly.
    const double whole = std::trunc(real);
    const auto whole_integer = static_cast<std::int64_t>(whole);
    if (value != whole_integer)
        return value < whole_integer ? -1 : 1;
    // Reached only when the whole parts are equal, so the fraction decides. For 5 against 5.5 it
    // is 0.5 and the result is -1; for -5 against -5.5 it is -0.5 and the result is 1.
    const double fraction = real - whole;
    return fraction > 0.0 ? -1 : (fraction < 0.0 ? 1 : 0);
}

bool lobby_condition_holds(const LobbyCondition& condition, const LobbyGameView& game,
                           std::size_t max_text_length, std::string& scratch,
                           LikeMatchBudget* like_budget) {
    const LobbyConstraintArgument& argument = condition.argument;
    if (argument.is_null)
        return false;
    const LobbyColumnValue value = read_lobby_column(game, condition.column, max_text_length);
    if (value.kind == LobbyColumnValue::Kind::Null)
        return false;

    const bool value_numeric = value.kind == LobbyColumnValue::Kind::Integer;
    // The longest int64 takes 20 characters including the sign, so to_chars cannot run out of
    // room. value_text may point into this buffer, which therefore has to outlive the comparisons
    // below.
    char digits[24];
    std::string_view value_text = value.text;
    if (value_numeric) {
        const auto written = std::to_chars(digits, digits + sizeof digits, value.integer);
        value_text = std::string_view(digits, static_cast<std::size_t>(written.ptr - digits));
    }

    switch (condition.op) {
        case LobbyConstraintOp::Like:
        case LobbyConstraintOp::Glob: {
            // The charge comes before the match, so a match the budget cannot cover is never
            // started.
            if (like_budget != nullptr &&
                !like_budget->charge(argument.text.size(), value_text.size()))
                throw LikeBudgetExhausted();
            // SQLite's matchers read NUL-terminated texts.
            scratch.assign(value_text);
            // Both matchers take the pattern first and return 0 for a match. The last argument 0
            // of sqlite3_strlike means that there is no escape character.
            const int mismatch = condition.op == LobbyConstraintOp::Like
                                     ? sqlite3_strlike(argument.text.c_str(), scratch.c_str(), 0)
                                     : sqlite3_strglob(argument.text.c_str(), scratch.c_str());
            return mismatch == 0;
        }
        case LobbyConstraintOp::Equal:
            if (value_numeric && argument.numeric())
                return compare_numbers(value.integer, argument) == 0;
            // Folding keeps the length, so texts of different size cannot be equal and the byte
            // loop is skipped.
            return value_text.size() == argument.text.size() &&
                   compare_nocase(value_text, argument.text) == 0;
        default: {
            // If either side is text, the integer is compared by its digits: 10 against the text
            // '9' sorts as less, because '1' comes before '9'.
            const int order = value_numeric && argument.numeric()
                                  ? compare_numbers(value.integer, argument)
                                  : compare_nocase(value_text, argument.text);
            return holds_for_order(condition.op, order);
        }
    }
}

}  // namespace server
