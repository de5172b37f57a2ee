/*
 * Converts the system's dynamically typed values to JSON for the admin API. value_to_json picks
 * the conversion by the value's kind, and it and properties_to_json call each other, so tables
 * nested in arrays, dictionaries or other tables are converted to their full depth. Keys pass
 * through member_name, since a JSON object accepts only text as a key.
 */
#include "server/admin/value_json.hpp"

#include <string>

namespace server {

using tarko::ser::Value;
using tarko::ser::ValueKind;

namespace {

std::string hex_text(const tarko::ser::Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        // The high half of the byte comes first: 0x2F gives "2", then "F".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// Different keys can give the same name: byte 5, int32 5 and the string "5" all become "5". Each
// get_if matches the kind just tested, so the pointer it returns can be dereferenced.
std::string member_name(const Value& key) {
    switch (key.kind()) {
        case ValueKind::String:
            return *key.get_if<std::string>();
        case ValueKind::Byte:
            return std::to_string(*key.get_if<std::uint8_t>());
        case ValueKind::Int16:
            return std::to_string(*key.get_if<std::int16_t>());
        case ValueKind::Int32:
            return std::to_string(*key.get_if<std::int32_t>());
        default:
            return "(complex_key)";
    }
}

}  // namespace

nlohmann::json properties_to_json(const tarko::ser::Hashtable& table) {
    // Starting from an explicit object makes an empty table "{}"; a default-constructed json would
    // be null.
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, value] : table)
        object[member_name(key)] = value_to_json(value);
    return object;
}

nlohmann::json value_to_json(const Value& value) {
    switch (value.kind()) {
        case ValueKind::Null:
            return nullptr;
        case ValueKind::Bool:
            return *value.get_if<bool>();
        // Stays a number in the output, as nlohmann::json stores a uint8_t as an unsigned integer
        // and not as a character.
        case ValueKind::Byte:
            return *value.get_if<std::uint8_t>();
        case ValueKind::Int16:
            return *value.get_if<std::int16_t>();
        case ValueKind::Int32:
            return *value.get_if<std::int32_t>();
        case ValueKind::Int64:
            return *value.get_if<std::int64_t>();
        case ValueKind::Float:
            return *value.get_if<float>();
        case ValueKind::Double:
            return *value.get_if<double>();
        case ValueKind::String:
            return *value.get_if<std::string>();
        case ValueKind::Bytes:
            return hex_text(*value.get_if<tarko::ser::Bytes>());
        case ValueKind::StringArray:
            return *value.get_if<std::vector<std::string>>();
        // Items are converted one by one because each may have its own kind, including another
        // array or a table.
        case ValueKind::ObjectArray: {
            nlohmann::json array = nlohmann::json::array();
            for (const Value& item : value.get_if<tarko::ser::ObjectArray>()->items)
                array.push_back(value_to_json(item));
            return array;
        }
        case ValueKind::Dictionary: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& entry : *value.get_if<tarko::ser::ParameterMap>())
                object[std::to_string(entry.key)] = value_to_json(entry.value);
            return object;
        }
        case ValueKind::Hashtable: {
            // The value holds a pointer that may be empty, so it is tested before the table is
            // read.
            const auto& table = *value.get_if<tarko::ser::HashtablePtr>();
            return table ? properties_to_json(*table) : nlohmann::json(nullptr);
        }
        default:
            return "<complex>";
    }
}

}  // namespace server
