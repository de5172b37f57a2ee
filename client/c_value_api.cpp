// The value half of the C interface (tarko/client.h).

#include <cstring>
#include <new>

#include "client/c_value.hpp"

namespace {

using tarko::client::CValue;
using tarko::client::make_value;

tarko_value* release(CValue value) {
    return value.release();
}

template <class Make>
tarko_value* make(Make fill) noexcept {
    try {
        return release(fill());
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// A refused item is freed, unless it is someone else's (it belongs to an
// array, table or event) or holds the container the caller still uses.
int refuse(tarko_value* item, tarko::client::Adoption why = tarko::client::Adoption::Allowed) {
    if (why != tarko::client::Adoption::Cycle)
        tarko_value_free(item);
    return TARKO_ERROR_ARGUMENT;
}

CValue scalar(int kind, std::int64_t integer) {
    auto value = make_value(kind);
    value->integer = integer;
    return value;
}

}  // namespace

extern "C" {

tarko_value* tarko_value_make_null(void) {
    return make([] { return make_value(TARKO_VALUE_NULL); });
}

tarko_value* tarko_value_make_bool(int value) {
    return make([=] { return scalar(TARKO_VALUE_BOOL, value != 0 ? 1 : 0); });
}

tarko_value* tarko_value_make_byte(uint8_t value) {
    return make([=] { return scalar(TARKO_VALUE_BYTE, value); });
}

tarko_value* tarko_value_make_int16(int16_t value) {
    return make([=] { return scalar(TARKO_VALUE_INT16, value); });
}

tarko_value* tarko_value_make_int32(int32_t value) {
    return make([=] { return scalar(TARKO_VALUE_INT32, value); });
}

tarko_value* tarko_value_make_int64(int64_t value) {
    return make([=] { return scalar(TARKO_VALUE_INT64, value); });
}

tarko_value* tarko_value_make_double(double value) {
    return make([=] {
        auto made = make_value(TARKO_VALUE_DOUBLE);
        made->number = value;
        return made;
    });
}

tarko_value* tarko_value_make_string(const char* text) {
    if (text == nullptr)
        return nullptr;
    return make([=] {
        auto made = make_value(TARKO_VALUE_STRING);
        made->bytes = text;
        return made;
    });
}

tarko_value* tarko_value_make_bytes(const uint8_t* data, size_t length) {
    if (data == nullptr && length != 0)
        return nullptr;
    return make([=] {
        auto made = make_value(TARKO_VALUE_BYTES);
        if (length != 0)
            made->bytes.assign(reinterpret_cast<const char*>(data), length);
        return made;
    });
}

tarko_value* tarko_value_make_array(void) {
    return make([] { return make_value(TARKO_VALUE_ARRAY); });
}

tarko_value* tarko_value_make_table(void) {
    return make([] { return make_value(TARKO_VALUE_TABLE); });
}

tarko_value* tarko_value_copy(const tarko_value* value) {
    if (value == nullptr)
        return nullptr;
    return make([=] { return tarko::client::copy_value(*value); });
}

void tarko_value_free(tarko_value* value) {
    // A value held by an array, a table or an event belongs to it: freeing it
    // here would leave the holder pointing at freed memory.
    if (value != nullptr && value->parent == nullptr && !value->held_by_event)
        delete value;
}

int tarko_value_array_push(tarko_value* array, tarko_value* item) {
    if (array == nullptr || item == nullptr) {
        tarko_value_free(item);
        return TARKO_ERROR_NULL;
    }
    if (array->kind != TARKO_VALUE_ARRAY)
        return refuse(item);
    if (const auto why = tarko::client::check_adoption(*array, *item);
        why != tarko::client::Adoption::Allowed)
        return refuse(item, why);
    try {
        tarko::client::adopt_item(*array, CValue(item));
    } catch (const std::bad_alloc&) {
        return TARKO_ERROR_MEMORY;
    }
    return TARKO_OK;
}

static int set_entry(tarko_value* table, CValue key, tarko_value* value) {
    if (table->kind != TARKO_VALUE_TABLE)
        return refuse(value);
    if (const auto why = tarko::client::check_adoption(*table, *value);
        why != tarko::client::Adoption::Allowed)
        return refuse(value, why);
    try {
        tarko::client::adopt_entry(*table, std::move(key), CValue(value));
    } catch (const std::bad_alloc&) {
        return TARKO_ERROR_MEMORY;
    }
    return TARKO_OK;
}

int tarko_value_table_set(tarko_value* table, const char* key, tarko_value* value) {
    if (table == nullptr || key == nullptr || value == nullptr) {
        tarko_value_free(value);
        return TARKO_ERROR_NULL;
    }
    CValue key_value;
    try {
        key_value = make_value(TARKO_VALUE_STRING);
        key_value->bytes = key;
    } catch (const std::bad_alloc&) {
        tarko_value_free(value);
        return TARKO_ERROR_MEMORY;
    }
    return set_entry(table, std::move(key_value), value);
}

int tarko_value_table_set_byte(tarko_value* table, uint8_t key, tarko_value* value) {
    if (table == nullptr || value == nullptr) {
        tarko_value_free(value);
        return TARKO_ERROR_NULL;
    }
    CValue key_value;
    try {
        key_value = scalar(TARKO_VALUE_BYTE, key);
    } catch (const std::bad_alloc&) {
        tarko_value_free(value);
        return TARKO_ERROR_MEMORY;
    }
    return set_entry(table, std::move(key_value), value);
}

int tarko_value_kind(const tarko_value* value) {
    return value == nullptr ? TARKO_ERROR_NULL : value->kind;
}

int tarko_value_get_bool(const tarko_value* value, int* out) {
    if (value == nullptr || out == nullptr)
        return TARKO_ERROR_NULL;
    if (value->kind != TARKO_VALUE_BOOL)
        return TARKO_ERROR_ARGUMENT;
    *out = static_cast<int>(value->integer);
    return TARKO_OK;
}

int tarko_value_get_int64(const tarko_value* value, int64_t* out) {
    if (value == nullptr || out == nullptr)
        return TARKO_ERROR_NULL;
    switch (value->kind) {
        case TARKO_VALUE_BYTE:
        case TARKO_VALUE_INT16:
        case TARKO_VALUE_INT32:
        case TARKO_VALUE_INT64:
            *out = value->integer;
            return TARKO_OK;
        default:
            return TARKO_ERROR_ARGUMENT;
    }
}

int tarko_value_get_double(const tarko_value* value, double* out) {
    if (value == nullptr || out == nullptr)
        return TARKO_ERROR_NULL;
    if (value->kind != TARKO_VALUE_FLOAT && value->kind != TARKO_VALUE_DOUBLE)
        return TARKO_ERROR_ARGUMENT;
    *out = value->number;
    return TARKO_OK;
}

int tarko_value_get_string(const tarko_value* value, const char** text, size_t* length) {
    if (value == nullptr || text == nullptr)
        return TARKO_ERROR_NULL;
    if (value->kind != TARKO_VALUE_STRING)
        return TARKO_ERROR_ARGUMENT;
    *text = value->bytes.c_str();
    if (length != nullptr)
        *length = value->bytes.size();
    return TARKO_OK;
}

int tarko_value_get_bytes(const tarko_value* value, const uint8_t** data, size_t* length) {
    if (value == nullptr || data == nullptr || length == nullptr)
        return TARKO_ERROR_NULL;
    if (value->kind != TARKO_VALUE_BYTES && value->kind != TARKO_VALUE_CUSTOM)
        return TARKO_ERROR_ARGUMENT;
    *data = reinterpret_cast<const uint8_t*>(value->bytes.data());
    *length = value->bytes.size();
    return TARKO_OK;
}

int tarko_value_get_custom_code(const tarko_value* value, uint8_t* out) {
    if (value == nullptr || out == nullptr)
        return TARKO_ERROR_NULL;
    if (value->kind != TARKO_VALUE_CUSTOM)
        return TARKO_ERROR_ARGUMENT;
    *out = static_cast<uint8_t>(value->integer);
    return TARKO_OK;
}

size_t tarko_value_array_length(const tarko_value* value) {
    return value != nullptr && value->kind == TARKO_VALUE_ARRAY ? value->items.size() : 0;
}

const tarko_value* tarko_value_array_get(const tarko_value* value, size_t index) {
    if (value == nullptr || value->kind != TARKO_VALUE_ARRAY || index >= value->items.size())
        return nullptr;
    return value->items[index].get();
}

size_t tarko_value_table_count(const tarko_value* value) {
    return value != nullptr && value->kind == TARKO_VALUE_TABLE ? value->entries.size() : 0;
}

int tarko_value_table_entry(const tarko_value* value, size_t index, const tarko_value** key,
                            const tarko_value** item) {
    if (value == nullptr || key == nullptr || item == nullptr)
        return TARKO_ERROR_NULL;
    if (value->kind != TARKO_VALUE_TABLE || index >= value->entries.size())
        return TARKO_ERROR_ARGUMENT;
    *key = value->entries[index].first.get();
    *item = value->entries[index].second.get();
    return TARKO_OK;
}

const tarko_value* tarko_value_table_get(const tarko_value* value, const char* key) {
    if (value == nullptr || key == nullptr || value->kind != TARKO_VALUE_TABLE)
        return nullptr;
    for (const auto& [k, v] : value->entries) {
        if (k->kind == TARKO_VALUE_STRING && k->bytes == key)
            return v.get();
    }
    return nullptr;
}

const tarko_value* tarko_value_table_get_byte(const tarko_value* value, uint8_t key) {
    if (value == nullptr || value->kind != TARKO_VALUE_TABLE)
        return nullptr;
    for (const auto& [k, v] : value->entries) {
        if (k->kind == TARKO_VALUE_BYTE && k->integer == key)
            return v.get();
    }
    return nullptr;
}

}  // extern "C"
