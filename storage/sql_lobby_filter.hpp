#pragma once
// Splitting a client's lobby filter into its alternative conditions, and the
// keyword blacklist applied to the whole filter text.

#include <array>
#include <cstddef>
#include <string_view>

namespace server {

// The filter cut at ";" at most three times: up to four pieces, the last one
// holding the rest (semicolons included). An empty last piece is dropped, so
// "a;b;c;" gives three pieces. Pieces are views into the filter.
struct SqlFilterPieces {
    static constexpr std::size_t kMaxCuts = 3;
    std::array<std::string_view, kMaxCuts + 1> items{};
    std::size_t count{0};

    const std::string_view* begin() const noexcept { return items.data(); }
    const std::string_view* end() const noexcept { return items.data() + count; }
};

SqlFilterPieces split_sql_filter(std::string_view filter) noexcept;

// True when the text holds, in any case, one of the statement keywords that
// a filter may not use (SELECT, UNION, DROP, ...) as a whole word. Quoted
// text and comments are searched too.
bool contains_excluded_keyword(std::string_view filter);

}  // namespace server
