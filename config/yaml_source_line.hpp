#pragma once
// The line records the YAML reader works on between reading the text and
// building the tree, and the two passes that produce them.

#include <cstddef>
#include <list>
#include <string>
#include <string_view>

namespace Yaml {

struct SourceLine {
    enum class Kind { None, Sequence, Map, Scalar };

    // Text after comment removal, without leading blanks and tabs.
    std::string text;
    // 1-based physical line number; inserted records keep their origin's.
    std::size_t line_number = 0;
    // Column of the first visible character (0 for an empty line).
    std::size_t offset = 0;
    Kind kind = Kind::None;
};

using SourceLines = std::list<SourceLine>;

// Reads the document's lines: comments cut, document markers applied,
// characters and indentation checked. Throws ParsingException.
SourceLines read_source_lines(std::string_view text);

// Marks every record Sequence, Map or Scalar, splitting "- item" and
// "key: value" records into two. Throws ParsingException.
void classify_source_lines(SourceLines& lines);

// Message helpers shared by the passes: "<base> Line <n>: <text>".
std::string located(std::string_view base, const SourceLine& line);
std::string located(std::string_view base, std::size_t line_number, std::string_view text);

}  // namespace Yaml
