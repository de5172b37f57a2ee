/*
 * Backs the dynamic value types with their name table, the sorted parameter table, shared
 * immutable bytes, equality and hashing. Every keyed lookup in ParameterMap runs through one
 * binary search, so whatever writes to the entries has to leave them sorted and free of duplicate
 * keys. Equality and hashing work as a pair: a Hashtable picks a bucket with ValueHash and
 * confirms the key with operator==, so values that compare equal must also hash equal. Both
 * recurse through nested containers, and a change to one usually needs a matching change to the
 * other.
 */
#include "ser/value.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tarko::ser {

namespace {

// The position is the alternative index, so entry 21 must name ValueKind::Hashtable. One string
// too many fails to compile, but one too few compiles and leaves an empty name at the end.
constexpr std::array<std::string_view, kValueAlternativeCount> kTypeNames = {
    "null",
    "bool",
    "byte",
    "int16",
    "int32",
    "int64",
    "float",
    "double",
    "string",
    "bytes",
    "bool[]",
    "int16[]",
    "int32[]",
    "int64[]",
    "float[]",
    "double[]",
    "string[]",
    "object[]",
    "jagged[]",
    "dictionary",
    "generic_dictionary",
    "hashtable",
    "custom",
    "event",
    "operation_request",
    "operation_response",
    "dictionary[]",
    "generic_dictionary[]",
    "hashtable[]",
    "custom[]",
    "pre_serialized",
};

// find_parameter() hands out references to this object, so it needs static lifetime.
const Value kNullValue{};

}  // namespace

// Empty input is stored as a null pointer, which avoids an allocation; bytes() then falls back to
// empty_bytes(). The emptiness test runs before the move, so it sees the original content.
SharedBytes::SharedBytes(Bytes bytes)
    : bytes_(bytes.empty() ? nullptr : std::make_shared<const Bytes>(std::move(bytes))) {}

SharedBytes::SharedBytes(std::initializer_list<std::uint8_t> bytes) : SharedBytes(Bytes(bytes)) {}

SharedBytes::SharedBytes(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) {
        bytes_ = std::make_shared<const Bytes>(bytes.begin(), bytes.end());
    }
}

// Built on first use and alive until program exit, so the reference stays valid for callers that
// outlive the SharedBytes they asked.
const Bytes& SharedBytes::empty_bytes() noexcept {
    static const Bytes empty;
    return empty;
}

std::string_view type_name(std::size_t index) noexcept {
    return index < kTypeNames.size() ? kTypeNames[index] : std::string_view("unknown");
}

// ---------------------------------------------------------------- ParameterMap

namespace {

// Returns the first entry whose key is not below the wanted one, so callers must test both for the
// end and for an exact match. With keys 1 and 5, a search for 3 yields the entry for 5, which is
// also where 3 would be inserted. A template so that const and mutable lookups share it.
template <class Entries>
auto lower_bound_key(Entries& entries, std::uint8_t key) {
    return std::lower_bound(
        entries.begin(), entries.end(), key,
        [](const ParameterEntry& entry, std::uint8_t k) { return entry.key < k; });
}

}  // namespace

// A stored null and an absent key look the same here; find() tells them apart. A reference to a
// stored Value lasts only until an insert or erase moves the entries.
const Value& ParameterMap::find_parameter(std::uint8_t key) const {
    const Value* found = find(key);
    return found ? *found : kNullValue;
}

const Value* ParameterMap::find(std::uint8_t key) const {
    auto it = lower_bound_key(entries_, key);
    return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

Value* ParameterMap::find(std::uint8_t key) {
    auto it = lower_bound_key(entries_, key);
    return it != entries_.end() && it->key == key ? &it->value : nullptr;
}

Value& ParameterMap::operator[](std::uint8_t key) {
    auto it = lower_bound_key(entries_, key);
    if (it != entries_.end() && it->key == key) {
        return it->value;
    }
    // Inserting at the lower bound keeps the order without a sort. Later entries shift and the
    // vector may reallocate, so references taken earlier become invalid.
    return entries_.insert(it, ParameterEntry{key, Value{}})->value;
}

Value& ParameterMap::insert_or_assign(std::uint8_t key, Value&& value) {
    // A key above the last one can be appended without a search. The comparison is strict so that
    // a repeat of the last key takes the slow path and overwrites: with keys 1 and 4, key 7 is
    // appended, 4 is replaced and 2 is inserted between them.
    if (entries_.empty() || entries_.back().key < key) {
        entries_.push_back(ParameterEntry{key, std::move(value)});
        return entries_.back().value;
    }
    Value& slot = (*this)[key];
    slot = std::move(value);
    return slot;
}

bool ParameterMap::erase(std::uint8_t key) {
    auto it = lower_bound_key(entries_, key);
    if (it == entries_.end() || it->key != key) {
        return false;
    }
    entries_.erase(it);
    return true;
}

// ---------------------------------------------------------------- equality

namespace {

template <class F>
bool same_bits(F a, F b) {
    if constexpr (sizeof(F) == 4) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    } else {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    }
}

template <class F>
bool same_bits(const std::vector<F>& a, const std::vector<F>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(F)) == 0);
}

// Compares contents, not addresses. A null pointer equals only another null pointer, so it differs
// from an empty table.
bool same_hashtable(const HashtablePtr& a, const HashtablePtr& b) {
    if (!a || !b) {
        return !a && !b;
    }
    if (a == b) {
        return true;
    }
    // With equal sizes and unique keys, finding each entry of one table in the other is enough.
    // Without this check {1: 2} would equal {1: 2, 3: 4}, because the loop looks only at the first
    // table's entries.
    if (a->size() != b->size()) {
        return false;
    }
    for (const auto& [key, value] : *a) {
        auto it = b->find(key);
        if (it == b->end() || !(it->second == value)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool operator==(const ObjectArray& a, const ObjectArray& b) {
    return a.items == b.items;
}
bool operator==(const JaggedArray& a, const JaggedArray& b) {
    return a.items == b.items;
}
// Entries are sorted with unique keys, so comparing them pairwise gives the same answer whatever
// order they were added in.
bool operator==(const ParameterMap& a, const ParameterMap& b) {
    return a.entries_ == b.entries_;
}
// Entry order counts here, unlike in a hashtable, and so does the header: the same pairs under
// different type descriptors are unequal.
bool operator==(const GenericDictionary& a, const GenericDictionary& b) {
    return a.header == b.header && a.entries == b.entries;
}
bool operator==(const EventMessage& a, const EventMessage& b) {
    return a.code == b.code && a.parameters == b.parameters;
}
bool operator==(const OperationRequestMessage& a, const OperationRequestMessage& b) {
    return a.operation_code == b.operation_code && a.parameters == b.parameters;
}
// An absent debug message differs from a present but empty one.
bool operator==(const OperationResponseMessage& a, const OperationResponseMessage& b) {
    return a.operation_code == b.operation_code && a.return_code == b.return_code &&
           a.debug_message == b.debug_message && a.parameters == b.parameters;
}

bool operator==(const Value& a, const Value& b) {
    // Different alternatives are never equal, so int32 5 differs from int64 5. Past this check
    // both sides hold the same type, which is why the get_if results below are dereferenced
    // without a null test.
    if (a.index() != b.index()) {
        return false;
    }
    switch (a.kind()) {
        case ValueKind::Float:
            return same_bits(*a.get_if<float>(), *b.get_if<float>());
        case ValueKind::Double:
            return same_bits(*a.get_if<double>(), *b.get_if<double>());
        case ValueKind::FloatArray:
            return same_bits(*a.get_if<std::vector<float>>(), *b.get_if<std::vector<float>>());
        case ValueKind::DoubleArray:
            return same_bits(*a.get_if<std::vector<double>>(), *b.get_if<std::vector<double>>());
        case ValueKind::Hashtable:
            return same_hashtable(*a.get_if<HashtablePtr>(), *b.get_if<HashtablePtr>());
        case ValueKind::HashtableArray: {
            const auto& x = *a.get_if<std::vector<HashtablePtr>>();
            const auto& y = *b.get_if<std::vector<HashtablePtr>>();
            // The vector's own equality would compare the shared pointers by address. The
            // four-iterator form also returns false when the lengths differ.
            return std::equal(x.begin(), x.end(), y.begin(), y.end(), same_hashtable);
        }
        default:
            // Every other payload's own equality already follows the Value
            // rules (exact integers, byte-wise strings, element-wise records).
            return std::visit(
                [&b](const auto& x) {
                    using Stored = std::remove_cvref_t<decltype(x)>;
                    const auto& y = *std::get_if<Stored>(&b.storage_);
                    // A Box has no equality of its own, so the boxed payloads are compared
                    // instead.
                    if constexpr (detail::is_box_v<Stored>) {
                        return *x.get() == *y.get();
                    } else {
                        return x == y;
                    }
                },
                a.storage_);
    }
}

// ---------------------------------------------------------------- hashing

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Each byte is XORed in before the multiplication, as FNV-1a requires. Zero bytes of input return
// the starting hash unchanged, and the data pointer is then never read.
std::uint64_t fnv1a(const void* data, std::size_t size, std::uint64_t hash = kFnvOffset) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= kFnvPrime;
    }
    return hash;
}

// Depends on argument order, so folding a sequence with it is sensitive to position. The added
// constant makes a zero hash folded into a zero seed come out nonzero.
constexpr std::uint64_t combine(std::uint64_t seed, std::uint64_t h) {
    return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Scalars hash their little-endian bytes; the host is little-endian.
static_assert(std::endian::native == std::endian::little);

// Hashes the exact representation, so floats follow the same bit-pattern rule as same_bits().
template <class T>
requires std::is_arithmetic_v<T> std::uint64_t element_hash(T v) {
    return fnv1a(&v, sizeof(v));
}
std::uint64_t element_hash(bool v) {
    const unsigned char byte = v ? 1 : 0;
    return fnv1a(&byte, 1);
}
std::uint64_t element_hash(const std::string& s) {
    return fnv1a(s.data(), s.size());
}
std::uint64_t element_hash(const Bytes& b) {
    return fnv1a(b.data(), b.size());
}
// Closes the recursion for nested values. The nested Value's type seed is included, so equal
// payload bytes of different types still hash differently.
std::uint64_t element_hash(const Value& v) {
    return ValueHash{}(v);
}

std::uint64_t element_hash(const ParameterMap& map) {
    std::uint64_t inner = 0;
    for (const auto& entry : map) {
        // Key and value are combined before the XOR, so swapping the values of two keys changes
        // the result. Unique keys ensure that no identical pair occurs twice and cancels itself
        // out.
        inner ^= combine(element_hash(entry.key), element_hash(entry.value));
    }
    return inner;
}

// Folds in stored order, starting from the header, to match an equality that respects both.
std::uint64_t element_hash(const GenericDictionary& dict) {
    std::uint64_t inner = fnv1a(dict.header.data(), dict.header.size());
    for (const auto& [key, value] : dict.entries) {
        inner = combine(inner, element_hash(key));
        inner = combine(inner, element_hash(value));
    }
    return inner;
}

// Equal tables may iterate in different orders, so the entries are joined with XOR, which ignores
// order. A null and an empty table both give 0; that is a permitted collision, since equality
// separates them.
std::uint64_t element_hash(const HashtablePtr& table) {
    std::uint64_t inner = 0;
    if (table) {
        for (const auto& [key, value] : *table) {
            inner ^= combine(element_hash(key), element_hash(value));
        }
    }
    return inner;
}

std::uint64_t element_hash(const CustomValue& custom) {
    return combine(element_hash(custom.code), element_hash(custom.data));
}

// Order matters: [1, 2] and [2, 1] take different paths through combine(). An empty sequence gives
// 0, leaving only the caller's type seed to tell empty arrays of different types apart.
template <class T>
std::uint64_t sequence_hash(const std::vector<T>& items) {
    std::uint64_t inner = 0;
    for (const auto& item : items) {
        inner = combine(inner, element_hash(static_cast<const T&>(item)));
    }
    return inner;
}

std::uint64_t sequence_hash(const std::vector<bool>& items) {
    std::uint64_t inner = 0;
    for (bool item : items) {
        inner = combine(inner, element_hash(item));
    }
    return inner;
}

// FNV-1a of each alternative index as an 8-byte little-endian integer.
constexpr std::array<std::uint64_t, kValueAlternativeCount> kIndexSeeds = [] {
    std::array<std::uint64_t, kValueAlternativeCount> seeds{};
    for (std::uint64_t index = 0; index < seeds.size(); ++index) {
        std::uint64_t hash = kFnvOffset;
        for (int byte = 0; byte < 8; ++byte) {
            // Takes the lowest byte first, matching what fnv1a() would read from memory. It is
            // spelled out here because fnv1a() is not constexpr. For index 1 the first round XORs
            // in 1, and the other seven XOR in 0 but still multiply.
            hash ^= (index >> (8 * byte)) & 0xFF;
            hash *= kFnvPrime;
        }
        seeds[index] = hash;
    }
    return seeds;
}();

}  // namespace

// Starting from a per-type seed separates payloads with identical bytes: true and byte 1 both hash
// the single byte 1. The result covers the current contents of nested hashtables, so a table used
// inside a key must not change while the key is stored, or lookups will miss it.
std::size_t ValueHash::operator()(const Value& value) const {
    std::uint64_t seed = kIndexSeeds[value.index()];
    switch (value.kind()) {
        case ValueKind::Null:
            return combine(seed, 0);
        case ValueKind::Bool:
            return combine(seed, element_hash(*value.get_if<bool>()));
        case ValueKind::Byte:
            return combine(seed, element_hash(*value.get_if<std::uint8_t>()));
        case ValueKind::Int16:
            return combine(seed, element_hash(*value.get_if<std::int16_t>()));
        case ValueKind::Int32:
            return combine(seed, element_hash(*value.get_if<std::int32_t>()));
        case ValueKind::Int64:
            return combine(seed, element_hash(*value.get_if<std::int64_t>()));
        case ValueKind::Float:
            return combine(seed, element_hash(*value.get_if<float>()));
        case ValueKind::Double:
            return combine(seed, element_hash(*value.get_if<double>()));
        case ValueKind::String:
            return combine(seed, element_hash(*value.get_if<std::string>()));
        case ValueKind::Bytes:
            return combine(seed, element_hash(*value.get_if<Bytes>()));
        case ValueKind::PreSerialized:
            return combine(seed, element_hash(value.get_if<PreSerialized>()->bytes));
        case ValueKind::BoolArray:
            return combine(seed, sequence_hash(*value.get_if<std::vector<bool>>()));
        case ValueKind::Int16Array:
            return combine(seed, sequence_hash(*value.get_if<std::vector<std::int16_t>>()));
        case ValueKind::Int32Array:
            return combine(seed, sequence_hash(*value.get_if<std::vector<std::int32_t>>()));
        case ValueKind::Int64Array:
            return combine(seed, sequence_hash(*value.get_if<std::vector<std::int64_t>>()));
        case ValueKind::FloatArray:
            return combine(seed, sequence_hash(*value.get_if<std::vector<float>>()));
        case ValueKind::DoubleArray:
            return combine(seed, sequence_hash(*value.get_if<std::vector<double>>()));
        case ValueKind::StringArray:
            return combine(seed, sequence_hash(*value.get_if<std::vector<std::string>>()));
        case ValueKind::ObjectArray:
            return combine(seed, sequence_hash(value.get_if<ObjectArray>()->items));
        case ValueKind::JaggedArray:
            return combine(seed, sequence_hash(value.get_if<JaggedArray>()->items));
        case ValueKind::Dictionary:
            return combine(seed, element_hash(*value.get_if<ParameterMap>()));
        case ValueKind::GenericDictionary:
            return combine(seed, element_hash(*value.get_if<GenericDictionary>()));
        case ValueKind::Hashtable:
            return combine(seed, element_hash(*value.get_if<HashtablePtr>()));
        case ValueKind::Custom: {
            const auto& custom = *value.get_if<CustomValue>();
            seed = combine(seed, element_hash(custom.code));
            return combine(seed, element_hash(custom.data));
        }
        case ValueKind::Event: {
            const auto& event = *value.get_if<EventMessage>();
            seed = combine(seed, element_hash(event.code));
            return combine(seed, element_hash(event.parameters));
        }
        case ValueKind::OperationRequest: {
            const auto& request = *value.get_if<OperationRequestMessage>();
            seed = combine(seed, element_hash(request.operation_code));
            return combine(seed, element_hash(request.parameters));
        }
        case ValueKind::OperationResponse: {
            const auto& response = *value.get_if<OperationResponseMessage>();
            seed = combine(seed, element_hash(response.operation_code));
            seed = combine(seed, element_hash(response.return_code));
            // An absent message contributes 0, while an empty one contributes the FNV offset,
            // mirroring the distinction that equality makes.
            seed =
                combine(seed, response.debug_message ? element_hash(*response.debug_message) : 0);
            return combine(seed, element_hash(response.parameters));
        }
        case ValueKind::DictionaryArray:
            return combine(seed, sequence_hash(*value.get_if<std::vector<ParameterMap>>()));
        case ValueKind::GenericDictionaryArray:
            return combine(seed, sequence_hash(*value.get_if<std::vector<GenericDictionary>>()));
        case ValueKind::HashtableArray:
            return combine(seed, sequence_hash(*value.get_if<std::vector<HashtablePtr>>()));
        case ValueKind::CustomArray:
            return combine(seed, sequence_hash(*value.get_if<std::vector<CustomValue>>()));
    }
    // Each ValueKind has its own case above. Leaving out a default label lets compiler warnings
    // point at a newly added kind that is not handled.
    return seed;
}

}  // namespace tarko::ser
