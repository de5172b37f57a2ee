#pragma once
// Text rules of the YAML reader that several passes share.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Yaml {

struct OutsideQuotes {
    std::size_t position;      // where the character was found
    std::size_t spans_passed;  // double-quote spans before it
};

// The first occurrence of `wanted` that is not inside a double-quote span. A
// double quote not preceded by a backslash opens a span, the next one closes
// it; an unclosed span runs to the end of the text.
std::optional<OutsideQuotes> find_outside_quotes(std::string_view text, char wanted);

struct BlockScalarHeader {
    bool literal = false;           // '|' rather than '>'
    bool trailing_newline = false;  // bare '|' or '>'
};

// Header of a literal or folded block scalar, or nullopt for any text that
// does not start with '|' or '>'. Throws ParsingException "Invalid block
// scalar." for a header whose second character is not '-', blank or tab.
std::optional<BlockScalarHeader> block_scalar_header(std::string_view text,
                                                     std::size_t line_number);

// Whether a plain scalar's assembled text has well-formed quotes: unquoted
// text may only hold backslash-escaped quotes; quoted text must end with its
// opening quote, hold no earlier unescaped copy of it and not be empty.
bool quotes_are_balanced(std::string_view text);

inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The text without its trailing blanks and tabs.
std::string_view trim_trailing_blanks(std::string_view text);

}  // namespace Yaml
