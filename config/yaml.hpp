#pragma once
// The reader of the configuration file's YAML subset: block mappings, block
// sequences, plain, quoted and block scalars, '#' comments, one document.

#include <cstddef>
#include <string_view>

#include "config/yaml_exception.hpp"
#include "config/yaml_node.hpp"

namespace Yaml {

// Blocks nested deeper than this are refused ("Nesting too deep."), so that
// neither building nor dropping a tree can exhaust the stack.
inline constexpr std::size_t kMaxNestingDepth = 512;

// Reads the text into root, which is cleared first. On failure root is None
// again and the ParsingException or InternalException is rethrown.
void parse(std::string_view text, Node& root);

}  // namespace Yaml
