#pragma once
// URL query form ("a=1&b=two+words&c=%C3%A9"), as clients send their
// authentication parameters and provider addresses carry their options.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// The pairs in text order, names and values percent-decoded with '+' as a
// space. A pair without '=' has an empty value; empty pairs are skipped; a
// '%' not followed by two hexadecimal digits stays as it is.
std::vector<std::pair<std::string, std::string>> parse_query_form(std::string_view text);

}  // namespace server
