/*
 * Tests two text checks made on a filter: cutting it into pieces at semicolons and searching it
 * for excluded keywords. Neither parses SQL, so text inside string literals and comments is
 * treated like the rest.
 */
#include "storage/sql_lobby_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace server {
namespace {

std::vector<std::string> pieces_of(std::string_view filter) {
    std::vector<std::string> out;
    for (const std::string_view piece : split_sql_filter(filter))
        out.emplace_back(piece);
    return out;
}

TEST(SqlFilterSplit, CutsAtMostThreeTimesAndDropsAnEmptyTail) {
    struct Row {
        std::string_view filter;
        std::vector<std::string> pieces;
    };
    // Three cuts give at most four pieces. An empty last piece is dropped but earlier empty ones
    // stay: ; is cut into two empty pieces and yields one, and ;;; into four and yields three.
    const Row rows[] = {
        {"", {}},
        {";", {""}},
        {"C0 = 1", {"C0 = 1"}},
        {"a;b", {"a", "b"}},
        {"a;b;", {"a", "b"}},
        {"a;b;c;", {"a", "b", "c"}},
        {"a;b;c;d", {"a", "b", "c", "d"}},
        // The fourth piece keeps the rest, semicolons included.
        {"a;b;c;d;e", {"a", "b", "c", "d;e"}},
        {"a;b;c;;", {"a", "b", "c", ";"}},
        {";;;", {"", "", ""}},
        {";;;;", {"", "", "", ";"}},
        {"a;;b", {"a", "", "b"}},
        // No quoting: a semicolon inside a literal cuts too.
        {"C0 = 'x;y'", {"C0 = 'x", "y'"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.filter);
        EXPECT_EQ(pieces_of(row.filter), row.pieces);
    }
}

TEST(SqlFilterKeywords, WholeWordsInAnyCaseAnywhere) {
    struct Row {
        std::string_view filter;
        bool excluded;
    };
    // Letters, digits and the underscore continue a word, so 1select and _select pass, while $ and
    // the dot end one. The last row gives its length, 6 + 1 + 6 = 13, because a view made from the
    // bare literal would stop at the NUL and miss select.
    const Row rows[] = {
        {"C0 = 'select'", true},
        {"C0 = 'selected'", false},
        {"C0 = 1 AND 1 IN (SeLeCt 1)", true},
        {"1) UNION ALL VALUES (1) --", true},
        {"C0 = 1 --drop", true},
        {"C0 = 1 /* update */", true},
        {"alter", true},
        {"create", true},
        {"delete", true},
        {"exec", true},
        {"execute", true},
        {"insert", true},
        {"merge", true},
        {"C0 = 'x';C1 = 2;C2='Select'", true},
        {"executed OR dropped OR creates", false},
        {"_select", false},
        {"select_", false},
        {"select1", false},
        {"1select", false},
        {"$select", true},
        {"C0.select", true},
        {"SEL/**/ECT", false},
        {"INTERSECT", false},
        {"WITH RECURSIVE", false},
        {"", false},
        {std::string_view("C0 = 1\0select", 13), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.filter));
        EXPECT_EQ(contains_excluded_keyword(row.filter), row.excluded);
    }
}

}  // namespace
}  // namespace server
