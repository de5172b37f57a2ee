#pragma once
// How the admin API shows the system's values: every Value alternative as
// JSON, and property tables as objects keyed by the key's text.

#include <nlohmann/json.hpp>

#include "ser/value.hpp"

namespace server {

// null, bool, numbers and strings as themselves, bytes as upper-case hex
// text, string[] and object[] as arrays, a dictionary as an object keyed by
// the decimal key, a hashtable by the property-table rule (null for an
// empty pointer); every other alternative as the text "<complex>".
nlohmann::json value_to_json(const tarko::ser::Value& value);

// One member per entry, named by a string key's text or a byte, int16 or
// int32 key in decimal, any other key "(complex_key)". Entries whose names
// coincide leave one member, the last in the table's iteration order.
nlohmann::json properties_to_json(const tarko::ser::Hashtable& table);

}  // namespace server
