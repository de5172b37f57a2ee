/*
 * Prepares YAML text for a tree builder in two passes. read_source_lines cuts the text into
 * records with line number, offset and text, and classify_source_lines then marks each record as
 * Sequence, Map or Scalar. The second pass splits lines that hold several things: "- port: 5055"
 * becomes a Sequence record at offset 0, a Map record "port" at offset 2 and a Scalar record
 * "5055" at offset 8. It edits the list while walking it, so cursors must survive insertions and
 * removals elsewhere in the list.
 */
#include "config/yaml_source_line.hpp"

#include <iterator>
#include <optional>
#include <tuple>
#include <utility>

#include "config/yaml_exception.hpp"
#include "config/yaml_text.hpp"

namespace Yaml {

namespace {

using LineCursor = SourceLines::iterator;

std::string with_column(std::string_view base, std::size_t line_number, std::size_t column) {
    std::string message(base);
    message += " Line " + std::to_string(line_number) + " column " + std::to_string(column);
    return message;
}

bool is_allowed_character(char c) {
    // Converted first because a plain char may be signed. Bytes of 0x80 and above are refused, and
    // with them every UTF-8 character outside ASCII.
    auto byte = static_cast<unsigned char>(c);
    return c == '\t' || (byte >= 0x20 && byte <= 0x7D);
}

// Turns one physical line (comment already cut) into a record.
SourceLine make_record(std::string_view line, std::size_t line_number) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (!is_allowed_character(line[i])) {
            throw ParsingException(with_column("Invalid character found.", line_number, i + 1));
        }
    }
    SourceLine record;
    record.line_number = line_number;
    // A line of nothing but blanks returns before the tab check, so tabs are allowed there.
    // Otherwise a tab is accepted only after the first visible character, because offsets are
    // counted in spaces.
    std::size_t first_tab = line.find('\t');
    std::size_t first_visible = line.find_first_not_of(" \t");
    if (first_visible == std::string_view::npos)
        return record;
    if (first_tab != std::string_view::npos && first_tab < first_visible) {
        throw ParsingException(with_column("Tab found in offset.", line_number, first_tab));
    }
    record.text = line.substr(first_visible);
    record.offset = first_visible;
    return record;
}

// Stops at the first record that has text, so only the run of blanks directly at the cursor goes.
void erase_empty_from(SourceLines& lines, LineCursor from) {
    while (from != lines.end() && from->text.empty())
        from = lines.erase(from);
}

LineCursor insert_after(SourceLines& lines, LineCursor at, SourceLine record) {
    return lines.insert(std::next(at), std::move(record));
}

bool is_sequence_entry(std::string_view text) {
    // The blank after the dash is required: "- 5" is an entry, while "-5" is a plain scalar.
    return text == "-" || (text.size() >= 2 && text[0] == '-' && text[1] == ' ');
}

// The key text of a mapping record, unquoted and unescaped.
std::string mapping_key(const SourceLine& record, std::size_t colon, std::size_t spans_passed) {
    std::string_view raw = trim_trailing_blanks(std::string_view(record.text).substr(0, colon));
    if (raw.empty())
        throw ParsingException(located("Missing key.", record));
    // With one quoted span before the colon, the quotes must enclose the whole key: "a" in quotes
    // passes, but x"a" does not.
    if (spans_passed == 1) {
        if (raw.front() != '"' || raw.back() != '"') {
            throw ParsingException(located("Incorrect key.", record));
        }
        raw = raw.size() == 1 ? std::string_view{} : raw.substr(1, raw.size() - 2);
    }
    std::string key;
    key.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // A backslash is dropped and the character after it taken literally; a backslash at the
        // very end is kept.
        if (raw[i] == '\\' && i + 1 < raw.size())
            ++i;
        key += raw[i];
    }
    return key;
}

enum class Test { SequenceEntry, MappingEntry, Scalar };

// Classifies a "- ..." record. Returns the record to go on at and the test to
// start with there.
std::pair<LineCursor, Test> classify_sequence_entry(SourceLines& lines, LineCursor entry) {
    entry->kind = SourceLine::Kind::Sequence;
    // Blank lines after the dash go first, so that next(entry) is the record holding the item when
    // the dash stands alone.
    erase_empty_from(lines, std::next(entry));
    std::size_t item = entry->text.find_first_not_of(" \t", 1);
    if (item == std::string::npos)
        return {std::next(entry), Test::SequenceEntry};
    // The rest of the line becomes a record of its own, placed at its true column. For "- name: x"
    // at offset 2 that is offset 4, so a following line indented by four spaces lines up with
    // "name".
    SourceLine inline_item;
    inline_item.text = entry->text.substr(item);
    inline_item.line_number = entry->line_number;
    inline_item.offset = entry->offset + item;
    entry->text.clear();
    return {insert_after(lines, entry, std::move(inline_item)), Test::MappingEntry};
}

// Classifies a "key: value" record whose colon was found outside quotes.
// Returns the record to go on at and the test to start with there.
std::pair<LineCursor, Test> classify_mapping_entry(SourceLines& lines, LineCursor entry,
                                               OutsideQuotes colon) {
    if (colon.spans_passed > 1)
        throw ParsingException(located("Incorrect key.", *entry));
    entry->kind = SourceLine::Kind::Map;
    // Copied out now, because the value is still to be cut from entry->text, which is replaced by
    // the key afterwards.
    std::string key = mapping_key(*entry, colon.position, colon.spans_passed);

    std::optional<std::size_t> value_at;
    std::size_t found = entry->text.find_first_not_of(" \t", colon.position + 1);
    if (found != std::string::npos)
        value_at = found;
    std::string value = value_at ? entry->text.substr(*value_at) : std::string();
    // Refuses "key: - item"; a sequence under a key has to start on a line of its own.
    if (value_at && is_sequence_entry(value)) {
        throw ParsingException(with_column("Sequence entries are not allowed in this context.",
                                           entry->line_number, *value_at + 1) +
                               ": " + entry->text);
    }

    entry->text = std::move(key);
    erase_empty_from(lines, std::next(entry));
    auto following = std::next(entry);
    // Only a deeper record is the value. One at the same or a smaller offset belongs elsewhere,
    // and the key gets an empty scalar instead.
    if (!value_at && following != lines.end() && following->offset > entry->offset) {
        return {following, Test::SequenceEntry};  // the value is the nested block below
    }

    SourceLine scalar;
    scalar.line_number = entry->line_number;
    if (value_at && block_scalar_header(value, entry->line_number)) {
        scalar.offset = entry->offset;
    } else if (value_at) {
        scalar.offset = entry->offset + *value_at;
    } else {
        // Places the empty value where a text after one space would stand: for "key:" at offset 2
        // that is 2 + 3 + 2 = 7, the same as for "key: x".
        scalar.offset = entry->offset + colon.position + 2;
    }
    scalar.text = std::move(value);
    return {insert_after(lines, entry, std::move(scalar)), Test::Scalar};
}

// Marks a scalar record and the deeper records that continue it. Returns the
// record that ended it (or the end of the list).
LineCursor classify_scalar(SourceLines& lines, LineCursor first) {
    first->kind = SourceLine::Kind::Scalar;
    // The record before a scalar is normally its key or dash, and lines deeper than that one
    // continue the scalar. A scalar that opens the list is measured against itself.
    std::size_t parent_offset = first == lines.begin() ? first->offset : std::prev(first)->offset;
    LineCursor last_taken = first;
    LineCursor walk = std::next(first);
    for (; walk != lines.end(); ++walk) {
        if (!walk->text.empty()) {
            if (walk->offset <= parent_offset)
                break;
            last_taken = walk;
        }
        // Blank lines are marked too, since one between two continuation lines belongs to the
        // scalar. Those after the last continuation line are removed below.
        walk->kind = SourceLine::Kind::Scalar;
    }
    erase_empty_from(lines, std::next(last_taken));
    return walk;
}

}  // namespace

std::string located(std::string_view base, std::size_t line_number, std::string_view text) {
    std::string message(base);
    message += " Line " + std::to_string(line_number) + ": ";
    message += text;
    return message;
}

std::string located(std::string_view base, const SourceLine& line) {
    return located(base, line.line_number, line.text);
}

// Keeps the lines of one document: the first "---" discards whatever came before it, and a later
// "---" or "..." ends the reading. Line numbers go on counting physical lines, so errors point
// into the original text.
SourceLines read_source_lines(std::string_view text) {
    SourceLines lines;
    bool document_started = false;
    std::size_t line_number = 0;
    std::size_t line_start = 0;
    while (line_start <= text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos)
            line_end = text.size();
        std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        ++line_number;

        // Cut before the characters are checked, so a comment may contain any bytes.
        if (auto comment = find_outside_quotes(line, '#'))
            line = line.substr(0, comment->position);
        if (!document_started && line == "---") {
            lines.clear();
            document_started = true;
            continue;
        }
        if (line == "..." || line == "---")
            break;

        SourceLine record = make_record(line, line_number);
        // Leading empty lines carry nothing; once content starts, blank lines
        // matter to block scalars.
        if (record.text.empty() && lines.empty())
            continue;
        lines.push_back(std::move(record));
    }
    return lines;
}

// Tries a record as sequence entry, then as mapping entry, then as scalar. Each step returns the
// record to go on at and the first test that still applies there, so newly inserted records are
// visited by the same loop.
void classify_source_lines(SourceLines& lines) {
    LineCursor cursor = lines.begin();
    Test test = Test::SequenceEntry;
    while (cursor != lines.end()) {
        if (test == Test::SequenceEntry && is_sequence_entry(cursor->text)) {
            std::tie(cursor, test) = classify_sequence_entry(lines, cursor);
            continue;
        }
        if (test != Test::Scalar) {
            if (auto colon = find_outside_quotes(cursor->text, ':')) {
                std::tie(cursor, test) = classify_mapping_entry(lines, cursor, *colon);
                continue;
            }
        }
        cursor = classify_scalar(lines, cursor);
        // The scalar has ended, so the next record may be of any kind and the tests start over.
        test = Test::SequenceEntry;
    }
    // Each branch has to end in a scalar. A key without a value was given an empty one, so this
    // catches a lone "-" as the last record.
    if (!lines.empty() && lines.back().kind != SourceLine::Kind::Scalar) {
        throw ParsingException(located("Unexpected document end.", lines.back()));
    }
}

}  // namespace Yaml
