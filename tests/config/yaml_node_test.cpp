/*
 * Exercises a YAML tree node without the parser: writing calls change its kind, while reads and
 * iteration leave it alone.
 */
#include <gtest/gtest.h>

#include "config/yaml_node.hpp"
#include "tests/config/yaml_tree_text.hpp"

namespace {

using tarko::test::tree_text;

TEST(YamlNode, BuildingChangesKindAndDropsOldContent) {
    Yaml::Node node;
    node.assign_text("scalar");
    // Asking a scalar for a child to write turns it into a map and drops the text.
    node.child_for_writing("b").assign_text("2");
    node.child_for_writing("a");
    EXPECT_EQ(tree_text(node), R"({"a": ~, "b": "2"})");

    // An existing key returns its child, so the size stays 2.
    node.child_for_writing("b").assign_text("3");  // same child again
    EXPECT_EQ(node.size(), 2u);
    EXPECT_EQ(node.child("b").text(), "3");

    // Appending to a map discards its entries and starts a sequence.
    node.append().assign_text("x");
    node.append();
    EXPECT_EQ(tree_text(node), R"(["x", ~])");

    node.assign_text("y");
    EXPECT_EQ(tree_text(node), R"("y")");
    node.clear();
    EXPECT_TRUE(node.is_none());
}

TEST(YamlNode, QueriesNeverAddEntries) {
    Yaml::Node map;
    map.child_for_writing("k").append().assign_text("v");
    // A failed lookup yields a none node, so lookups can be chained without checks.
    EXPECT_TRUE(map.child("missing").is_none());
    EXPECT_TRUE(map.child("k").child("k").is_none());
    EXPECT_EQ(map.child("k").at(0).text(), "v");
    EXPECT_TRUE(map.child("k").at(1).is_none());
    EXPECT_TRUE(map.at(0).is_none());
    EXPECT_EQ(map.size(), 1u);
    EXPECT_EQ(map.text(), "");
}

TEST(YamlNode, IterationYieldsKeysForMapsOnly) {
    Yaml::Node sequence;
    sequence.append().assign_text("a");
    sequence.append().assign_text("b");
    std::string seen;
    // Sequence entries come with an empty key.
    for (const auto& [key, child] : sequence)
        seen += "[" + std::string(key) + "]" + child.text();
    EXPECT_EQ(seen, "[]a[]b");

    Yaml::Node scalar;
    scalar.assign_text("a");
    EXPECT_EQ(scalar.begin(), scalar.end());
    Yaml::Node none;
    EXPECT_EQ(none.begin(), none.end());
}

}  // namespace
