#pragma once
// One-line text of a YAML tree for comparisons in tests:
//   None -> ~            Scalar -> "text" (\n, \" and \\ escaped)
//   Sequence -> [a, b]   Map -> {"key": value, ...} in the map's key order

#include <string>

#include "config/yaml_node.hpp"

namespace tarko::test {

inline std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

inline std::string tree_text(const Yaml::Node& node) {
    switch (node.kind()) {
        case Yaml::Node::Kind::None:
            return "~";
        case Yaml::Node::Kind::Scalar:
            return quoted(node.text());
        case Yaml::Node::Kind::Sequence:
        case Yaml::Node::Kind::Map: {
            const bool is_map = node.is_map();
            std::string out = is_map ? "{" : "[";
            bool first = true;
            for (const auto& [key, child] : node) {
                if (!first)
                    out += ", ";
                first = false;
                if (is_map)
                    out += quoted(std::string(key)) + ": ";
                out += tree_text(child);
            }
            return out + (is_map ? "}" : "]");
        }
    }
    return "?";
}

}  // namespace tarko::test
