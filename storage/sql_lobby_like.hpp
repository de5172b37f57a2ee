#pragma once
// LIKE and GLOB under a work allowance. The time SQLite's matchers take grows
// with pattern length times text length, and a match is a single step of the
// virtual machine, so the step budget alone does not bound a statement full
// of them. Every match (whether SQLite calls like()/glob() or the lobby
// table checks a LIKE itself) is charged here first.

#include <cstddef>
#include <cstdint>
#include <stdexcept>

struct sqlite3;

namespace server {

// Thrown by the lobby table when the allowance runs out mid-scan.
class LikeBudgetExhausted : public std::runtime_error {
public:
    LikeBudgetExhausted() : std::runtime_error("interrupted") {}
};

class LikeMatchBudget {
public:
    // Work units allowed per step of the statement's step budget.
    static constexpr std::uint64_t kUnitsPerStep = 32;

    void reset(std::uint64_t units) noexcept { remaining_ = units; }

    // Charges the worst case of one match, (pattern + 1) × (text + 1) units.
    // False when the allowance does not cover it.
    bool charge(std::size_t pattern_length, std::size_t text_length) noexcept;

private:
    std::uint64_t remaining_{0};
};

// Replaces like() (two and three arguments) and glob() on `db` with versions
// that charge `budget` before matching. Same results and errors as SQLite's
// own; a spent allowance interrupts the statement. `budget` must outlive the
// connection. Returns SQLite's result code.
int register_budgeted_like_functions(sqlite3* db, LikeMatchBudget& budget);

}  // namespace server
