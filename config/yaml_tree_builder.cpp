/*
 * Turns YAML text into a node tree: the text becomes line records, the records get their kinds,
 * and a recursive descent over them fills the root. A map or sequence record must be followed by
 * the record of its value, so a block builds that value and then looks at the record where it
 * stopped. Offsets decide whether that record is a sibling, belongs to an enclosing block or is
 * misplaced. Classification has to run before the build, which picks its steps by kind.
 */
#include <iterator>
#include <string>

#include "config/yaml.hpp"
#include "config/yaml_source_line.hpp"
#include "config/yaml_text.hpp"

namespace Yaml {

namespace {

using Cursor = SourceLines::const_iterator;
using Kind = SourceLine::Kind;

// Builds nodes from classified line records. Every build step returns the
// record where it stopped (the first one that is not its own).
class TreeBuilder {
public:
    explicit TreeBuilder(const SourceLines& lines) : lines_(lines) {}

    void build_root(Node& root) {
        if (lines_.empty())
            return;
        Cursor stop = build(lines_.begin(), root, 0);
        // Records left over mean that the top value ended early, for example when a later entry is
        // indented less than the first one.
        if (stop != lines_.end()) {
            throw InternalException(located("Unexpected document end.", lines_.front()));
        }
    }

private:
    Cursor build(Cursor first, Node& node, std::size_t depth) {
        // Bounds the recursion, since each nested block adds a build and a build_block call to the
        // stack.
        if (depth > kMaxNestingDepth) {
            throw ParsingException(located("Nesting too deep.", *first));
        }
        switch (first->kind) {
            case Kind::Map:
            case Kind::Sequence:
                return build_block(first, node, depth);
            default:
                return build_scalar(first, node);
        }
    }

    // A run of Map records (or of Sequence records) at one offset.
    Cursor build_block(Cursor entry, Node& node, std::size_t depth) {
        const Kind kind = entry->kind;
        while (true) {
            Node& child = kind == Kind::Map ? node.child_for_writing(entry->text) : node.append();
            Cursor value = std::next(entry);
            if (value == lines_.end()) {
                throw InternalException(located("Unexpected document end.", *entry));
            }
            // For "a:" at 0 holding "b: 1" at 2, followed by "c: 2" at 0, the inner block stops at
            // c because 0 is below 2 and hands it back; the outer block sees equal offsets and
            // goes on with it.
            Cursor stop = build(value, child, depth + 1);
            if (stop == lines_.end() || stop->offset < entry->offset)
                return stop;
            if (stop->offset > entry->offset) {
                throw ParsingException(located("Incorrect offset.", *stop));
            }
            if (stop->kind != kind) {
                throw InternalException(
                    located("Different entry is not allowed in this context.", *stop));
            }
            entry = stop;
        }
    }

    bool is_scalar(Cursor record) const {
        return record != lines_.end() && record->kind == Kind::Scalar;
    }

    Cursor build_scalar(Cursor first, Node& node) {
        const std::size_t parent_offset = first == lines_.begin() ? 0 : std::prev(first)->offset;
        std::string text;
        Cursor stop;
        if (auto header = block_scalar_header(first->text, first->line_number)) {
            Cursor body = std::next(first);
            if (!is_scalar(body))
                return body;  // an empty block leaves the node as it is
            stop = assemble_block(body, *header, parent_offset, text);
        } else {
            stop = assemble_plain(first, parent_offset, text);
            // This has to come before the quotes are cut off below, which drops the last character
            // without looking at it.
            if (!quotes_are_balanced(text)) {
                throw ParsingException(located("Invalid quote.", *first));
            }
        }
        if (!text.empty() && (text.front() == '"' || text.front() == '\'')) {
            text = text.size() == 1 ? std::string() : text.substr(1, text.size() - 2);
        }
        node.assign_text(std::move(text));
        return stop;
    }

    // Joins the lines of a plain scalar with blanks; an empty line stands for
    // a line feed.
    Cursor assemble_plain(Cursor record, std::size_t parent_offset, std::string& text) {
        while (true) {
            if (parent_offset != 0 && record->offset <= parent_offset) {
                throw ParsingException(located("Incorrect offset.", *record));
            }
            std::string_view line = trim_trailing_blanks(record->text);
            if (line.empty()) {
                text += '\n';
            } else {
                text += line;
            }
            Cursor next = std::next(record);
            if (!is_scalar(next))
                return next;
            // Added only once another scalar record is known to follow, so joining leaves no blank
            // at the end of the text.
            text += ' ';
            record = next;
        }
    }

    Cursor assemble_block(Cursor record, BlockScalarHeader header, std::size_t parent_offset,
                          std::string& text) {
        // The first line fixes the block's indentation; later lines are measured against it.
        const std::size_t block_offset = record->offset;
        if (block_offset <= parent_offset) {
            throw ParsingException(located("Incorrect offset.", *record));
        }
        // A folded line break is first written as a blank; an empty line
        // turns that blank back into the line feed it stands for.
        bool blank_added = false;
        auto add_line_feed = [&] {
            // Folded lines "a", empty and "b" take the text from "a " to "a\n" to "a\nb"; a second
            // empty line would add a line feed of its own.
            if (blank_added) {
                text.back() = '\n';
                blank_added = false;
            } else {
                text += '\n';
            }
        };
        for (; is_scalar(record); ++record) {
            if (record->text.empty()) {
                add_line_feed();
                continue;
            }
            if (record->offset < block_offset) {
                throw ParsingException(located("Incorrect offset.", *record));
            }
            if (!header.literal && record->offset != block_offset)
                add_line_feed();
            // With the block at 2, a line at 4 keeps two leading blanks. The check above keeps the
            // difference from wrapping below zero.
            text.append(record->offset - block_offset, ' ');
            text += record->text;
            if (!is_scalar(std::next(record))) {
                if (header.trailing_newline)
                    text += '\n';
                return std::next(record);
            }
            if (header.literal) {
                text += '\n';
            } else {
                text += ' ';
                blank_added = true;
            }
        }
        // Reached when the last scalar record is empty; its line feed is already in the text.
        return record;
    }

    const SourceLines& lines_;
};

}  // namespace

void parse(std::string_view text, Node& root) {
    root.clear();
    try {
        SourceLines lines = read_source_lines(text);
        classify_source_lines(lines);
        TreeBuilder(lines).build_root(root);
    } catch (...) {
        // Nodes built before the failure are discarded, so the caller gets the exception and a
        // cleared root, not a partial tree.
        root.clear();
        throw;
    }
}

}  // namespace Yaml
