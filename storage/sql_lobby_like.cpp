/*
 * Replaces SQLite's LIKE and GLOB with versions that pay for each match before making it. A call
 * passes its NULL, pattern length and escape checks first, then charges the shared
 * LikeMatchBudget, and only then runs SQLite's own matcher. The budget reaches the callback as the
 * function's user data. It starts at zero and refuses every match until reset grants an allowance,
 * so that has to happen before a statement runs.
 */
#include "storage/sql_lobby_like.hpp"

#include <sqlite3.h>

#include <limits>

namespace server {

bool LikeMatchBudget::charge(std::size_t pattern_length, std::size_t text_length) noexcept {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // Both lengths are capped by the connection's limits; clamping keeps the
    // product from overflowing whatever they are.
    const std::uint64_t pattern = pattern_length < kMax ? pattern_length + 1 : kMax;
    const std::uint64_t text = text_length < kMax ? text_length + 1 : kMax;
    // A 3-byte pattern against a 9-byte text costs 4 * 10 = 40 units; even two empty strings cost
    // 1.
    const std::uint64_t cost = pattern * text;
    if (cost > remaining_) {
        // Since a cost is at least 1, zeroing the rest makes every later charge fail too, even a
        // cheap one, until reset is called.
        remaining_ = 0;
        return false;
    }
    remaining_ -= cost;
    return true;
}

namespace {

enum class Matcher { Like, Glob };

// The code point of a text holding exactly one UTF-8 character, or -1.
long single_character(const unsigned char* text, int length) {
    if (length <= 0)
        return -1;
    const unsigned char lead = text[0];
    int extra = 0;
    long code = lead;
    if (lead >= 0xF0 && lead < 0xF8) {
        extra = 3;
        code = lead & 0x07;
    } else if (lead >= 0xE0) {
        extra = 2;
        code = lead & 0x0F;
    } else if (lead >= 0xC0) {
        extra = 1;
        code = lead & 0x1F;
    } else if (lead >= 0x80) {
        return -1;
    }
    // Rejects both a cut-off sequence and extra characters, so "ab" gives -1, and keeps the loop
    // below inside the text.
    if (length != extra + 1)
        return -1;
    for (int i = 1; i <= extra; ++i) {
        if ((text[i] & 0xC0) != 0x80)
            return -1;
        // Each continuation byte adds six bits: the bytes C3 A9 start with code 3 and give 3 * 64
        // + 41 = 233.
        code = (code << 6) | (text[i] & 0x3F);
    }
    return code;
}

template <Matcher kind>
void budgeted_match(sqlite3_context* context, int argc, sqlite3_value** argv) {
    sqlite3* db = sqlite3_context_db_handle(context);
    const auto* pattern = sqlite3_value_text(argv[0]);
    const auto* text = sqlite3_value_text(argv[1]);
    if (pattern == nullptr || text == nullptr)
        return;  // NULL in, NULL out
    const int pattern_length = sqlite3_value_bytes(argv[0]);
    // A new limit of -1 reads the limit without changing it.
    if (pattern_length > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
        sqlite3_result_error(context, "LIKE or GLOB pattern too complex", -1);
        return;
    }
    unsigned int escape = 0;
    if (argc == 3) {
        const auto* escape_text = sqlite3_value_text(argv[2]);
        if (escape_text == nullptr)
            return;
        const long code = single_character(escape_text, sqlite3_value_bytes(argv[2]));
        if (code < 0) {
            sqlite3_result_error(context, "ESCAPE expression must be a single character", -1);
            return;
        }
        escape = static_cast<unsigned int>(code);
    }
    auto* budget = static_cast<LikeMatchBudget*>(sqlite3_user_data(context));
    if (!budget->charge(static_cast<std::size_t>(pattern_length),
                        static_cast<std::size_t>(sqlite3_value_bytes(argv[1])))) {
        sqlite3_result_error_code(context, SQLITE_INTERRUPT);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(pattern);
    const auto* t = reinterpret_cast<const char*>(text);
    // Both matchers return 0 for a match, and an escape of 0 means that no escape character is
    // set.
    const int mismatch =
        kind == Matcher::Like ? sqlite3_strlike(p, t, escape) : sqlite3_strglob(p, t);
    sqlite3_result_int(context, mismatch == 0 ? 1 : 0);
}

}  // namespace

int register_budgeted_like_functions(sqlite3* db, LikeMatchBudget& budget) {
    constexpr int kFlags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    int rc = sqlite3_create_function_v2(db, "like", 2, kFlags, &budget,
                                        budgeted_match<Matcher::Like>, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(db, "like", 3, kFlags, &budget,
                                        budgeted_match<Matcher::Like>, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_create_function_v2(db, "glob", 2, kFlags, &budget,
                                        budgeted_match<Matcher::Glob>, nullptr, nullptr, nullptr);
    return rc;
}

}  // namespace server
