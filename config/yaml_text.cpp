/*
 * Answers questions about YAML text for the parsing passes: where a character stands outside
 * double quotes, whether a line opens a block scalar, and whether a finished scalar's quotes
 * match. The functions keep no state; positions and returned views refer to the text passed in.
 * The search takes a first candidate position and then steps it over the quote spans, which are
 * collected left to right.
 */
#include "config/yaml_text.hpp"

#include <vector>

#include "config/yaml_exception.hpp"
#include "config/yaml_source_line.hpp"

namespace Yaml {

namespace {

struct QuoteSpan {
    std::size_t open;
    std::size_t close;  // npos when the span is never closed
};

bool is_span_quote(std::string_view text, std::size_t at) {
    return text[at] == '"' && (at == 0 || text[at - 1] != '\\');
}

std::vector<QuoteSpan> quote_spans(std::string_view text) {
    std::vector<QuoteSpan> spans;
    std::size_t open = std::string_view::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!is_span_quote(text, i))
            continue;
        if (open == std::string_view::npos) {
            open = i;
        } else {
            spans.push_back({open, i});
            open = std::string_view::npos;
        }
    }
    if (open != std::string_view::npos)
        spans.push_back({open, std::string_view::npos});
    return spans;
}

}  // namespace

std::optional<OutsideQuotes> find_outside_quotes(std::string_view text, char wanted) {
    std::size_t position = text.find(wanted);
    if (position == std::string_view::npos)
        return std::nullopt;
    std::size_t passed = 0;
    for (const QuoteSpan& span : quote_spans(text)) {
        if (position < span.open)
            break;
        ++passed;
        // In the text "a:b": c the first colon, at 2, lies in the span from 0 to 4, so the search
        // resumes at 5 and yields position 5 with one span passed. The npos of an unclosed span is
        // above every position, so the test holds for it too.
        if (position <= span.close) {
            if (span.close == std::string_view::npos)
                return std::nullopt;
            position = text.find(wanted, span.close + 1);
            if (position == std::string_view::npos)
                return std::nullopt;
        }
    }
    return OutsideQuotes{position, passed};
}

std::optional<BlockScalarHeader> block_scalar_header(std::string_view text,
                                                     std::size_t line_number) {
    if (text.empty() || (text[0] != '|' && text[0] != '>'))
        return std::nullopt;
    BlockScalarHeader header;
    header.literal = text[0] == '|';
    if (text.size() == 1) {
        header.trailing_newline = true;
    } else if (text[1] != '-' && !is_blank(text[1])) {
        throw ParsingException(located("Invalid block scalar.", line_number, text));
    }
    return header;
}

bool quotes_are_balanced(std::string_view text) {
    if (text.empty())
        return true;
    char opening = 0;
    std::size_t position = 0;
    if (text[0] == '"' || text[0] == '\'') {
        if (text.size() == 1)
            return false;
        opening = text[0];
        position = 1;
    }
    while (position < text.size() - 1) {
        // The result is at least 1, so reading the character before it stays inside the text.
        std::size_t quote = text.find_first_of("\"'", position + 1);
        if (quote == std::string_view::npos)
            break;
        bool escaped = text[quote - 1] == '\\';
        if (opening == 0 && !escaped)
            return false;
        // The other kind of quote is passed over: in "it's" the apostrophe at 3 is skipped, and
        // the double quote at 5, the last index, decides.
        if (text[quote] == opening && !escaped)
            return quote == text.size() - 1;
        position = quote;
    }
    return opening == 0;
}

std::string_view trim_trailing_blanks(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_blank(text[end - 1]))
        --end;
    return text.substr(0, end);
}

}  // namespace Yaml
