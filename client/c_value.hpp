#pragma once
// The values of the C interface (tarko_value): a tree the caller builds and
// reads through tarko/client.h, and its conversion to and from the
// library's own values. Every node knows the container holding it, so a
// value cannot be put into two places (or into itself), and the height of
// its subtree, so that no tree grows deeper than the codecs carry.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ser/value.hpp"
#include "tarko/client.h"

struct tarko_value {
    int kind = TARKO_VALUE_NULL;
    tarko_value* parent = nullptr;  // the array or table holding this value
    bool held_by_event = false;     // the root of an event's value: the event frees it
    int height = 0;                 // levels of containers below and including this one
    std::int64_t integer = 0;       // BOOL (0/1) and the integer kinds; CUSTOM's code
    double number = 0;              // FLOAT, DOUBLE
    std::string bytes;              // STRING, BYTES, CUSTOM
    std::vector<std::unique_ptr<tarko_value>> items;  // ARRAY
    std::vector<std::pair<std::unique_ptr<tarko_value>, std::unique_ptr<tarko_value>>>
        entries;  // TABLE
};

namespace tarko::client {

// Containers nest at most this deep: as deep as a value may be where the
// protocol carries it.
inline constexpr int kMaxValueHeight = 32;

using CValue = std::unique_ptr<tarko_value>;

CValue make_value(int kind);
CValue copy_value(const tarko_value& value);

enum class Adoption : std::uint8_t {
    Allowed,
    Held,      // the item belongs to an array, table or event already
    Cycle,     // the item is the container or holds it
    TooDeep,   // the tree would nest deeper than kMaxValueHeight
};
// Whether `item` may go into `container`.
Adoption check_adoption(const tarko_value& container, const tarko_value& item);
// Puts `item` into `container` as an array item; check_adoption first.
void adopt_item(tarko_value& container, CValue item);
// Sets `key` to `value` in a table, replacing an entry with an equal key.
void adopt_entry(tarko_value& table, CValue key, CValue value);

// What a received value looks like through the C interface. Alternatives
// without a form there become TARKO_VALUE_OTHER.
CValue from_ser(const ser::Value& value);
// The library's value for a caller's tree (OTHER becomes null).
ser::Value to_ser(const tarko_value& value);
// A table's entries as a hashtable; null for anything but a table.
ser::HashtablePtr to_hashtable(const tarko_value& value);

}  // namespace tarko::client
