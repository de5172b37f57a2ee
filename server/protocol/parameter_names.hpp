#pragma once
// The names that parameter error texts print: of the well-known parameter
// keys (server/protocol/wire_codes.hpp) and of the value types.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/protocol/wire_codes.hpp"

namespace server {

// The protocol's name for `key` ("GameId" for 255), or none for a key without
// a name.
std::optional<std::string_view> parameter_name(std::uint8_t key) noexcept;

// How texts refer to a parameter: its name, or "key=<number>" when it has none.
std::string parameter_label(std::uint8_t key);

// The name of Value alternative `index` as parameter texts print it ("byte[]",
// "hashtable<value,value>", ...). Alternatives that no parameter is declared
// with, and indices outside the Value model, print as "unknown".
std::string_view parameter_type_name(std::size_t index) noexcept;

}  // namespace server
