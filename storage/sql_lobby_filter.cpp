/*
 * Cuts a filter into conditions at semicolons and searches text for forbidden words; the two
 * functions are independent and read the caller's text without copying it.
 */
#include "storage/sql_lobby_filter.hpp"

#include <regex>

namespace server {

SqlFilterPieces split_sql_filter(std::string_view filter) noexcept {
    SqlFilterPieces pieces;
    std::string_view rest = filter;
    while (pieces.count < SqlFilterPieces::kMaxCuts) {
        const std::size_t cut = rest.find(';');
        if (cut == std::string_view::npos)
            break;
        pieces.items[pieces.count++] = rest.substr(0, cut);
        rest.remove_prefix(cut + 1);
    }
    pieces.items[pieces.count++] = rest;
    // Only the last piece is dropped when empty: ";a" gives "" and "a", while an empty filter
    // gives count 0.
    if (pieces.items[pieces.count - 1].empty())
        --pieces.count;
    return pieces;
}

bool contains_excluded_keyword(std::string_view filter) {
    // Compiled on first use and kept for the life of the process.
    static const std::regex keywords(
        "\\b(ALTER|CREATE|DELETE|DROP|EXEC|EXECUTE|INSERT|MERGE|SELECT|UPDATE|UNION)\\b",
        std::regex::ECMAScript | std::regex::icase | std::regex::optimize);
    return std::regex_search(filter.begin(), filter.end(), keywords);
}

}  // namespace server
