#include "client/c_value.hpp"

#include <algorithm>

namespace tarko::client {
namespace {

bool same_key(const tarko_value& a, const tarko_value& b) {
    if (a.kind != b.kind)
        return false;
    switch (a.kind) {
        case TARKO_VALUE_STRING:
        case TARKO_VALUE_BYTES:
            return a.bytes == b.bytes;
        case TARKO_VALUE_NULL:
            return true;
        case TARKO_VALUE_FLOAT:
        case TARKO_VALUE_DOUBLE:
            return a.number == b.number;
        case TARKO_VALUE_ARRAY:
        case TARKO_VALUE_TABLE:
        case TARKO_VALUE_CUSTOM:
        case TARKO_VALUE_OTHER:
            return &a == &b;
        default:
            return a.integer == b.integer;
    }
}

// After `node` grew to `height`, its holders may have grown too.
void raise_heights(tarko_value* node) {
    for (tarko_value* holder = node->parent; holder != nullptr; holder = holder->parent) {
        const int needed = node->height + 1;
        if (holder->height >= needed)
            break;
        holder->height = needed;
        node = holder;
    }
}

CValue scalar(int kind, std::int64_t integer) {
    auto value = make_value(kind);
    value->integer = integer;
    return value;
}

CValue real(int kind, double number) {
    auto value = make_value(kind);
    value->number = number;
    return value;
}

CValue text(int kind, const void* data, std::size_t size) {
    auto value = make_value(kind);
    value->bytes.assign(static_cast<const char*>(data), size);
    return value;
}

template <class T>
CValue array_of(const std::vector<T>& items, CValue (*each)(const T&)) {
    auto array = make_value(TARKO_VALUE_ARRAY);
    array->items.reserve(items.size());
    for (const auto& item : items)
        adopt_item(*array, each(item));
    return array;
}

// A received table's keys are distinct already: no search for an equal one,
// which would cost a large table the square of its size.
void append_entry(tarko_value& table, CValue key, CValue value) {
    key->parent = &table;
    value->parent = &table;
    tarko_value* added_key = key.get();
    tarko_value* added = value.get();
    table.entries.emplace_back(std::move(key), std::move(value));
    raise_heights(added_key);
    raise_heights(added);
}

CValue from_table(const ser::Hashtable* table) {
    auto result = make_value(TARKO_VALUE_TABLE);
    if (table == nullptr)
        return result;
    result->entries.reserve(table->size());
    for (const auto& [key, value] : *table)
        append_entry(*result, from_ser(key), from_ser(value));
    return result;
}

CValue from_dictionary(const ser::ParameterMap& dictionary) {
    auto result = make_value(TARKO_VALUE_TABLE);
    for (const auto& entry : dictionary)
        append_entry(*result, scalar(TARKO_VALUE_BYTE, entry.key), from_ser(entry.value));
    return result;
}

CValue from_custom(const ser::CustomValue& custom) {
    auto value = text(TARKO_VALUE_CUSTOM, custom.data.data(), custom.data.size());
    value->integer = custom.code;
    return value;
}

}  // namespace

CValue make_value(int kind) {
    auto value = std::make_unique<tarko_value>();
    value->kind = kind;
    if (kind == TARKO_VALUE_ARRAY || kind == TARKO_VALUE_TABLE)
        value->height = 1;
    return value;
}

CValue copy_value(const tarko_value& value) {
    auto copy = make_value(value.kind);
    copy->integer = value.integer;
    copy->number = value.number;
    copy->bytes = value.bytes;
    copy->height = value.height;
    copy->items.reserve(value.items.size());
    for (const auto& item : value.items) {
        auto child = copy_value(*item);
        child->parent = copy.get();
        copy->items.push_back(std::move(child));
    }
    copy->entries.reserve(value.entries.size());
    for (const auto& [key, item] : value.entries) {
        auto child_key = copy_value(*key);
        auto child = copy_value(*item);
        child_key->parent = copy.get();
        child->parent = copy.get();
        copy->entries.emplace_back(std::move(child_key), std::move(child));
    }
    return copy;
}

Adoption check_adoption(const tarko_value& container, const tarko_value& item) {
    if (item.parent != nullptr || item.held_by_event)
        return Adoption::Held;
    int depth = 1;
    for (const tarko_value* holder = &container; holder != nullptr; holder = holder->parent) {
        if (holder == &item)
            return Adoption::Cycle;
        if (holder->parent != nullptr)
            ++depth;
    }
    if (depth + item.height > kMaxValueHeight)
        return Adoption::TooDeep;
    return Adoption::Allowed;
}

void adopt_item(tarko_value& container, CValue item) {
    item->parent = &container;
    tarko_value* added = item.get();
    container.items.push_back(std::move(item));
    raise_heights(added);
}

void adopt_entry(tarko_value& table, CValue key, CValue value) {
    key->parent = &table;
    value->parent = &table;
    tarko_value* added = value.get();
    const auto same = std::find_if(table.entries.begin(), table.entries.end(),
                                   [&](const auto& entry) { return same_key(*entry.first, *key); });
    if (same != table.entries.end()) {
        same->second = std::move(value);
    } else {
        tarko_value* added_key = key.get();
        table.entries.emplace_back(std::move(key), std::move(value));
        raise_heights(added_key);
    }
    raise_heights(added);
}

CValue from_ser(const ser::Value& value) {
    using ser::ValueKind;
    switch (value.kind()) {
        case ValueKind::Null:
            return make_value(TARKO_VALUE_NULL);
        case ValueKind::Bool:
            return scalar(TARKO_VALUE_BOOL, *value.get_if<bool>() ? 1 : 0);
        case ValueKind::Byte:
            return scalar(TARKO_VALUE_BYTE, *value.get_if<std::uint8_t>());
        case ValueKind::Int16:
            return scalar(TARKO_VALUE_INT16, *value.get_if<std::int16_t>());
        case ValueKind::Int32:
            return scalar(TARKO_VALUE_INT32, *value.get_if<std::int32_t>());
        case ValueKind::Int64:
            return scalar(TARKO_VALUE_INT64, *value.get_if<std::int64_t>());
        case ValueKind::Float:
            return real(TARKO_VALUE_FLOAT, *value.get_if<float>());
        case ValueKind::Double:
            return real(TARKO_VALUE_DOUBLE, *value.get_if<double>());
        case ValueKind::String: {
            const auto& s = *value.get_if<std::string>();
            return text(TARKO_VALUE_STRING, s.data(), s.size());
        }
        case ValueKind::Bytes: {
            const auto& b = *value.get_if<ser::Bytes>();
            return text(TARKO_VALUE_BYTES, b.data(), b.size());
        }
        case ValueKind::BoolArray:
            return array_of<bool>(*value.get_if<std::vector<bool>>(),
                                  [](const bool& b) { return scalar(TARKO_VALUE_BOOL, b ? 1 : 0); });
        case ValueKind::Int16Array:
            return array_of<std::int16_t>(*value.get_if<std::vector<std::int16_t>>(),
                                          [](const std::int16_t& n) { return scalar(TARKO_VALUE_INT16, n); });
        case ValueKind::Int32Array:
            return array_of<std::int32_t>(*value.get_if<std::vector<std::int32_t>>(),
                                          [](const std::int32_t& n) { return scalar(TARKO_VALUE_INT32, n); });
        case ValueKind::Int64Array:
            return array_of<std::int64_t>(*value.get_if<std::vector<std::int64_t>>(),
                                          [](const std::int64_t& n) { return scalar(TARKO_VALUE_INT64, n); });
        case ValueKind::FloatArray:
            return array_of<float>(*value.get_if<std::vector<float>>(),
                                   [](const float& x) { return real(TARKO_VALUE_FLOAT, x); });
        case ValueKind::DoubleArray:
            return array_of<double>(*value.get_if<std::vector<double>>(),
                                    [](const double& x) { return real(TARKO_VALUE_DOUBLE, x); });
        case ValueKind::StringArray:
            return array_of<std::string>(*value.get_if<std::vector<std::string>>(),
                                         [](const std::string& s) {
                                             return text(TARKO_VALUE_STRING, s.data(), s.size());
                                         });
        case ValueKind::ObjectArray:
            return array_of<ser::Value>(value.get_if<ser::ObjectArray>()->items, from_ser);
        case ValueKind::JaggedArray:
            return array_of<ser::Value>(value.get_if<ser::JaggedArray>()->items, from_ser);
        case ValueKind::Dictionary:
            return from_dictionary(*value.get_if<ser::ParameterMap>());
        case ValueKind::GenericDictionary: {
            auto table = make_value(TARKO_VALUE_TABLE);
            for (const auto& [key, item] : value.get_if<ser::GenericDictionary>()->entries)
                append_entry(*table, from_ser(key), from_ser(item));
            return table;
        }
        case ValueKind::Hashtable:
            return from_table(value.get_if<ser::HashtablePtr>()->get());
        case ValueKind::Custom:
            return from_custom(*value.get_if<ser::CustomValue>());
        case ValueKind::DictionaryArray:
            return array_of<ser::ParameterMap>(*value.get_if<std::vector<ser::ParameterMap>>(),
                                               from_dictionary);
        case ValueKind::HashtableArray:
            return array_of<ser::HashtablePtr>(
                *value.get_if<std::vector<ser::HashtablePtr>>(),
                [](const ser::HashtablePtr& t) { return from_table(t.get()); });
        case ValueKind::CustomArray:
            return array_of<ser::CustomValue>(*value.get_if<std::vector<ser::CustomValue>>(),
                                              from_custom);
        default:
            return make_value(TARKO_VALUE_OTHER);
    }
}

ser::Value to_ser(const tarko_value& value) {
    switch (value.kind) {
        case TARKO_VALUE_BOOL:
            return ser::Value(value.integer != 0);
        case TARKO_VALUE_BYTE:
            return ser::Value(static_cast<std::uint8_t>(value.integer));
        case TARKO_VALUE_INT16:
            return ser::Value(static_cast<std::int16_t>(value.integer));
        case TARKO_VALUE_INT32:
            return ser::Value(static_cast<std::int32_t>(value.integer));
        case TARKO_VALUE_INT64:
            return ser::Value(value.integer);
        case TARKO_VALUE_FLOAT:
            return ser::Value(static_cast<float>(value.number));
        case TARKO_VALUE_DOUBLE:
            return ser::Value(value.number);
        case TARKO_VALUE_STRING:
            return ser::Value(value.bytes);
        case TARKO_VALUE_BYTES:
            return ser::Value(ser::Bytes(value.bytes.begin(), value.bytes.end()));
        case TARKO_VALUE_CUSTOM:
            return ser::Value(ser::CustomValue{static_cast<std::uint8_t>(value.integer),
                                               ser::Bytes(value.bytes.begin(), value.bytes.end())});
        case TARKO_VALUE_ARRAY: {
            ser::ObjectArray array;
            array.items.reserve(value.items.size());
            for (const auto& item : value.items)
                array.items.push_back(to_ser(*item));
            return ser::Value(std::move(array));
        }
        case TARKO_VALUE_TABLE:
            return ser::Value(to_hashtable(value));
        default:
            return ser::Value();
    }
}

ser::HashtablePtr to_hashtable(const tarko_value& value) {
    if (value.kind != TARKO_VALUE_TABLE)
        return nullptr;
    auto table = ser::make_hashtable();
    table->reserve(value.entries.size());
    for (const auto& [key, item] : value.entries)
        (*table)[to_ser(*key)] = to_ser(*item);
    return table;
}

}  // namespace tarko::client
