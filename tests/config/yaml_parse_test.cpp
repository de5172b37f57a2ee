/*
 * Pins how YAML text becomes a node tree and how broken text is refused. Two tables drive it: one
 * compares the parsed root, flattened to one line of text, with the expected tree, and the other
 * compares the exception type and exact message and checks that the root ends up empty. Each row
 * runs as a test of its own. The plain tests at the end cover the deepest permitted nesting and
 * parsing into a root that already holds content.
 */
#include <gtest/gtest.h>

#include <string>

#include "config/yaml.hpp"
#include "tests/config/case_name.hpp"
#include "tests/config/yaml_tree_text.hpp"

namespace {

using tarko::test::tree_text;

// One accepted document. The YAML is a std::string, so rows can mix in control characters and raw
// bytes.
struct TreeCase {
    const char* name;
    std::string yaml;
    std::string tree;  // tree_text of the parsed root
};

// GoogleTest finds this overload through the argument's namespace and prints the short name in
// place of the raw bytes of the struct.
void PrintTo(const TreeCase& c, std::ostream* os) {
    *os << c.name;
}

// Empty, but needed: TEST_P and the instantiation below are tied together by this class and its
// parameter type.
class YamlTree : public testing::TestWithParam<TreeCase> {};

TEST_P(YamlTree, ParsesTo) {
    Yaml::Node root;
    Yaml::parse(GetParam().yaml, root);
    EXPECT_EQ(tree_text(root), GetParam().tree);
}

// The rows fix exact whitespace, which is where changes to the parser show first. In the folded
// row with a deeper line, "a", "  b" and "c" give "a\n  b c\n": the break before the deeper line
// stays, its two extra blanks stay, and the break after it becomes a blank. A plain scalar with an
// empty line between "a" and "b" gives "a \n b" instead. Note also that "key:" yields a line feed
// while an empty block scalar yields a none node.
INSTANTIATE_TEST_SUITE_P(
    Documents, YamlTree,
    testing::Values(
        TreeCase{"Empty", "", "~"},
        TreeCase{"BlankAndCommentLinesOnly", "  \n# only a comment\n\t\n\n", "~"},
        TreeCase{"NestedMapsAndSequences", "a: 1\nb:\n  - x\n  - y: 2\n    z: 3\n",
                 R"({"a": "1", "b": ["x", {"y": "2", "z": "3"}]})"},
        TreeCase{"KeysInByteOrder", "b: 1\na: 2\nB: 3\n_: 4\n",
                 R"({"B": "3", "_": "4", "a": "2", "b": "1"})"},
        TreeCase{"RootScalar", "hello\n", R"("hello")"},
        TreeCase{"RootSequence", "- a\n- b\n", R"(["a", "b"])"},
        TreeCase{"SequenceEntryOnItsOwnLine", "-\n  a\n- b\n", R"(["a", "b"])"},
        TreeCase{"MapInsideSequence", "- a: 1\n  b: 2\n- c\n", R"([{"a": "1", "b": "2"}, "c"])"},
        TreeCase{"CrLfLineEnds", "a: 1\r\nb:\r\n  - x\r\n", R"({"a": "1", "b": ["x"]})"},
        // Document markers.
        TreeCase{"LinesBeforeStartDiscarded", "junk: 1\n---\na: 1\n", R"({"a": "1"})"},
        TreeCase{"SecondDocumentIgnored", "---\na: 1\n---\n\tbroken: \x01\n", R"({"a": "1"})"},
        TreeCase{"DocumentEndIgnoresRest", "a: 1\n...\n\x01 ~ \t\n", R"({"a": "1"})"},
        TreeCase{"DocumentEndBeforeStart", "...\na: 1\n", "~"},
        // Empty values and block scalars.
        TreeCase{"EmptyValueIsLineFeed", "key:\n", R"({"key": "\n"})"},
        TreeCase{"EmptyValueWithBlanks", "key:   \n", R"({"key": "\n"})"},
        TreeCase{"EmptyBlockScalarStaysNone", "key: |\n", R"({"key": ~})"},
        TreeCase{"Literal", "key: |\n  a\n  b\n", R"({"key": "a\nb\n"})"},
        TreeCase{"LiteralStrip", "key: |-\n  a\n  b\n", R"({"key": "a\nb"})"},
        TreeCase{"Folded", "key: >\n  a\n  b\n", R"({"key": "a b\n"})"},
        TreeCase{"FoldedStrip", "key: >-\n  a\n  b\n", R"({"key": "a b"})"},
        TreeCase{"HeaderWithCommentHasNoTrailingNewline", "key: | # note\n  a\n  b\n",
                 R"({"key": "a\nb"})"},
        TreeCase{"LiteralKeepsDeeperIndentAndEmptyLines", "key: |\n  a\n    b\n\n  c\nnext: 1\n",
                 R"({"key": "a\n  b\n\nc\n", "next": "1"})"},
        TreeCase{"FoldedEmptyLineIsLineFeed", "key: >\n  a\n\n  b\n", R"({"key": "a\nb\n"})"},
        TreeCase{"FoldedDeeperLineKeepsBreaks", "key: >\n  a\n    b\n  c\n",
                 R"({"key": "a\n  b c\n"})"},
        // Plain scalars over several lines.
        TreeCase{"PlainOverTwoLines", "key: a\n  b\n", R"({"key": "a b"})"},
        TreeCase{"PlainWithEmptyLine", "key:\n  a\n\n  b\n", R"({"key": "a \n b"})"},
        // Empty lines directly below a key line are dropped with the key.
        TreeCase{"EmptyLineBelowKeyDropped", "key: a\n\n  b\n", R"({"key": "a b"})"},
        // Comments, quotes and keys.
        TreeCase{"CommentCut", "key: value # note\n", R"({"key": "value"})"},
        TreeCase{"HashInsideDoubleQuotes", "key: \"a # b\"\n", R"({"key": "a # b"})"},
        TreeCase{"SingleQuotesRemoved", "key: 'a b'\n", R"({"key": "a b"})"},
        TreeCase{"EscapedQuoteKeepsBackslash", "key: it\\'s\n", R"({"key": "it\\'s"})"},
        TreeCase{"EscapedQuoteInsideQuotes", "key: \"a\\\"b\"\n", R"({"key": "a\\\"b"})"},
        TreeCase{"QuotedKeyWithColon", "\"a:b\": 1\n", R"({"a:b": "1"})"},
        TreeCase{"KeyLosesEscapingBackslashes", "\"a\\\"b\": 1\nc\\\\d: 2\ne\\: 3\n",
                 R"({"a\"b": "1", "c\\d": "2", "e\\": "3"})"},
        TreeCase{"KeyTrailingBlanksTrimmed", "a \t: 1\n", R"({"a": "1"})"},
        TreeCase{"NegativeNumberIsNotASequence", "key: -5\n", R"({"key": "-5"})"},
        TreeCase{"FlowListIsPlainText", "key: [a, b]\n", R"({"key": "[a, b]"})"},
        TreeCase{"TabAfterFirstCharacter", "key:\ta\tb\n", "{\"key\": \"a\tb\"}"},
        TreeCase{"AnyBytesInComments", "key: v # caf\xc3\xa9 ~ \x01\n", R"({"key": "v"})"},
        // A key given twice fills the same child again.
        TreeCase{"RepeatedScalarKeyReplaces", "a: 1\na: 2\n", R"({"a": "2"})"},
        TreeCase{"RepeatedSequenceKeyGrows", "s:\n  - x\ns:\n  - y\n", R"({"s": ["x", "y"]})"},
        TreeCase{"RepeatedMapKeyMerges", "m:\n  x: 1\nm:\n  y: 2\n",
                 R"({"m": {"x": "1", "y": "2"}})"}),
    tarko::test::CaseName());

// The exception type a row expects. The split does not follow the kind of mistake in an obvious
// way: a key at too small an offset inside a block is a parsing failure, while a map entry
// following a sequence at the same offset is an internal one.
enum class Failure { Parsing, Internal };

struct YamlErrorCase {
    const char* name;
    std::string yaml;
    Failure failure;
    // Compared in full, so rewording a message or counting lines differently fails the row.
    std::string message;
};

void PrintTo(const YamlErrorCase& c, std::ostream* os) {
    *os << c.name;
}

class YamlError : public testing::TestWithParam<YamlErrorCase> {};

TEST_P(YamlError, FailsWithMessageAndClearsRoot) {
    Yaml::Node root;
    // The root starts out filled, so the final check proves that a failed parse clears it and not
    // merely that nothing was added.
    root.child_for_writing("left over").assign_text("x");
    try {
        Yaml::parse(GetParam().yaml, root);
        // FAIL returns from the test at once, so the check of the root below runs only after one
        // of the two expected exceptions. An exception of another type leaves the body and is
        // reported by GoogleTest as a failure.
        FAIL() << "parsed to " << tree_text(root);
    } catch (const Yaml::ParsingException& error) {
        EXPECT_EQ(GetParam().failure, Failure::Parsing);
        EXPECT_EQ(error.what(), GetParam().message);
    } catch (const Yaml::InternalException& error) {
        EXPECT_EQ(GetParam().failure, Failure::Internal);
        EXPECT_EQ(error.what(), GetParam().message);
    }
    EXPECT_TRUE(root.is_none());
}

// Builds one key per line, each indented one blank deeper, with a scalar at the bottom. A depth of
// 2 gives "a:\n a:\n  end\n", so the number of keys equals the depth.
std::string nested_keys(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += std::string(i, ' ') + "a:\n";
    return text + std::string(depth, ' ') + "end\n";
}

INSTANTIATE_TEST_SUITE_P(
    Documents, YamlError,
    testing::Values(
        YamlErrorCase{"NonAsciiValue", "k: caf\xc3\xa9\n", Failure::Parsing,
                  "Invalid character found. Line 1 column 7"},
        YamlErrorCase{"TildeValue", "a: 1\n\nk: ~\n", Failure::Parsing,
                  "Invalid character found. Line 3 column 4"},
        YamlErrorCase{"DeleteCharacter", "k: \x7f\n", Failure::Parsing,
                  "Invalid character found. Line 1 column 4"},
        YamlErrorCase{"ControlCharacter", "k: a\x0b\n", Failure::Parsing,
                  "Invalid character found. Line 1 column 5"},
        YamlErrorCase{"LoneCarriageReturnInside", "k: a\rb\n", Failure::Parsing,
                  "Invalid character found. Line 1 column 5"},
        YamlErrorCase{"TabIndent", "a:\n\tk: 1\n", Failure::Parsing,
                  "Tab found in offset. Line 2 column 0"},
        YamlErrorCase{"TabAfterBlankIndent", "  \tk: 1\n", Failure::Parsing,
                  "Tab found in offset. Line 1 column 2"},
        YamlErrorCase{"TwoQuotedSpansBeforeColon", "\"a\" \"b\": 1\n", Failure::Parsing,
                  "Incorrect key. Line 1: \"a\" \"b\": 1"},
        YamlErrorCase{"QuotedSpanNotWholeKey", "x\"a:b\": 1\n", Failure::Parsing,
                  "Incorrect key. Line 1: x\"a:b\": 1"},
        YamlErrorCase{"MissingKey", "a: 1\n: 2\n", Failure::Parsing, "Missing key. Line 2: : 2"},
        YamlErrorCase{"SequenceAsValue", "key: - a\n", Failure::Parsing,
                  "Sequence entries are not allowed in this context. Line 1 column 6: key: - a"},
        YamlErrorCase{"BadBlockHeader", "key: |x\n", Failure::Parsing,
                  "Invalid block scalar. Line 1: |x"},
        YamlErrorCase{"BadBlockHeaderInSequence", "- >2\n", Failure::Parsing,
                  "Invalid block scalar. Line 1: >2"},
        YamlErrorCase{"EmptyDoubleQuotes", "key: \"\"\n", Failure::Parsing,
                  "Invalid quote. Line 1: \"\""},
        YamlErrorCase{"UnescapedApostrophe", "key: it's\n", Failure::Parsing,
                  "Invalid quote. Line 1: it's"},
        YamlErrorCase{"UnclosedQuote", "key: \"abc\n", Failure::Parsing,
                  "Invalid quote. Line 1: \"abc"},
        YamlErrorCase{"TextAfterClosingQuote", "key: 'a'b'\n", Failure::Parsing,
                  "Invalid quote. Line 1: 'a'b'"},
        YamlErrorCase{"QuoteCheckNamesFirstLine", "key: \"a\n  b\n", Failure::Parsing,
                  "Invalid quote. Line 1: \"a"},
        YamlErrorCase{"SequenceEntryWithoutItemAtEnd", "a: 1\n-\n", Failure::Parsing,
                  "Unexpected document end. Line 2: -"},
        YamlErrorCase{"ShallowerKeyInsideBlock", "a:\n  b: 1\n c: 2\n", Failure::Parsing,
                  "Incorrect offset. Line 3: c"},
        YamlErrorCase{"ShallowerLineInsideLiteral", "k: |\n  a\n b\n", Failure::Parsing,
                  "Incorrect offset. Line 3: b"},
        YamlErrorCase{"EmptyLineInNestedPlainScalar", "x:\n  k:\n    a\n\n    b\n", Failure::Parsing,
                  "Incorrect offset. Line 4: "},
        YamlErrorCase{"TooDeep", nested_keys(600), Failure::Parsing, "Nesting too deep. Line 514: a"},
        YamlErrorCase{"MarkerWithTrailingBlankIsText", "--- \na: 1\n", Failure::Internal,
                  "Unexpected document end. Line 1: --- "},
        YamlErrorCase{"MarkerWithCarriageReturnIsText", "---\r\na: 1\n", Failure::Internal,
                  "Unexpected document end. Line 1: ---"},
        YamlErrorCase{"ScalarThenMap", "a\nb: 1\n", Failure::Internal,
                  "Unexpected document end. Line 1: a"},
        YamlErrorCase{"SequenceAfterKeyAtSameOffset", "k:\n- a\n", Failure::Internal,
                  "Different entry is not allowed in this context. Line 2: "},
        YamlErrorCase{"MapAfterSequence", "- a\nb: 1\n", Failure::Internal,
                  "Different entry is not allowed in this context. Line 2: b"}),
    tarko::test::CaseName());

TEST(YamlParse, DeepButAllowedNestingParses) {
    Yaml::Node root;
    // Uses the limit itself as the depth, so this test follows the constant if it changes, while
    // the row with 600 levels expects a fixed line number.
    Yaml::parse(nested_keys(static_cast<int>(Yaml::kMaxNestingDepth)), root);
    const Yaml::Node* node = &root;
    // Steps down one key per level. A missing child is a none node with empty text, so a tree that
    // is too shallow fails the comparison below instead of crashing.
    for (std::size_t i = 0; i < Yaml::kMaxNestingDepth; ++i)
        node = &node->child("a");
    EXPECT_EQ(node->text(), "end");
}

TEST(YamlParse, ReplacesPreviousContent) {
    Yaml::Node root;
    Yaml::parse("a: 1\nb: 2\n", root);
    // The second document has a different kind of root, so neither the keys nor the map itself may
    // survive from the first.
    Yaml::parse("- c\n", root);
    EXPECT_EQ(tree_text(root), R"(["c"])");
}

}  // namespace
