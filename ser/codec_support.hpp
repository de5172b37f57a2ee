#pragma once
// Small pieces shared by the codecs: fixed-width writers in either byte
// order, and the decoding side's guards: the capacity
// clamp that keeps a declared count from reserving more than the input can
// fill, and the draws on the decode budget for memory and hashtable keys.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "ser/hashtable_bounds.hpp"
#include "ser/result.hpp"
#include "ser/value.hpp"
#include "ser/value_reader.hpp"

namespace tarko::ser::codec {

template <class T>
requires std::is_arithmetic_v<T>
inline void put_le(Bytes& out, T value) {
    static_assert(std::endian::native == std::endian::little);
    const std::size_t at = out.size();
    out.resize(at + sizeof(T));
    std::memcpy(out.data() + at, &value, sizeof(T));
}

template <class T>
requires std::is_arithmetic_v<T>
inline void put_be(Bytes& out, T value) {
    std::uint8_t raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    if constexpr (std::endian::native == std::endian::little) {
        std::reverse(raw, raw + sizeof(T));
    }
    out.insert(out.end(), raw, raw + sizeof(T));
}

inline void put_bytes(Bytes& out, const std::uint8_t* data, std::size_t size) {
    out.insert(out.end(), data, data + size);
}

// How many of `declared` elements of at least `min_element_size` bytes each
// the rest of the input could hold: the most a decoder may reserve up front.
inline std::size_t fillable(const ValueReader& reader, std::size_t declared,
                            std::size_t min_element_size) {
    return std::min(declared, reader.remaining() / min_element_size);
}

// Memory of one decoded hashtable entry: its node (two Values, the link and
// the cached hash, plus the allocator's header) and its bucket pointer.
inline constexpr std::size_t kHashtableEntryMemory =
    2 * sizeof(Value) + 3 * sizeof(void*) + 2 * sizeof(std::size_t);
// Memory of one decoded hashtable without entries, with its shared owner.
inline constexpr std::size_t kHashtableMemory = sizeof(Hashtable) + 4 * sizeof(void*);

[[gnu::cold]] inline Error over_memory_budget() {
    return Error(ErrorCode::Invalid, "decoded message exceeds its memory budget");
}

template <class Container>
constexpr std::size_t slot_memory() {
    if constexpr (std::is_same_v<Container, Hashtable>) {
        return kHashtableEntryMemory;
    } else if constexpr (std::is_same_v<Container, std::vector<bool>>) {
        return 1;  // packed: a byte covers eight, the rounding up is spare
    } else {
        return sizeof(typename Container::value_type);
    }
}

// Reserves room for `declared` elements of at least `min_element_size` bytes
// each on the wire: no more than the rest of the input can fill, paid from
// the decode budget. Fails, reserving nothing, when the budget cannot pay.
template <class Container>
Status reserve_within_budget(ValueReader& reader, Container& container, std::size_t declared,
                             std::size_t min_element_size) {
    const std::size_t count = fillable(reader, declared, min_element_size);
    if (!reader.budget().spend_memory(count * slot_memory<Container>())) {
        return over_memory_budget();
    }
    container.reserve(count);
    return {};
}

// A new, empty table paid from the decode budget.
inline Result<HashtablePtr> new_hashtable(ValueReader& reader) {
    if (!reader.budget().spend_memory(kHashtableMemory)) {
        return over_memory_budget();
    }
    return make_hashtable();
}

// Adds a decoded entry to a decoded table. The key took `key_size` bytes of
// input: hashing it (twice: for its bucket, then to insert) is paid from the
// decode budget, so keys nested in keys cannot multiply the work. Comparing
// it along its bucket needs no budget: the cap bounds that to a few keys.
inline Status add_decoded_entry(ValueReader& reader, Hashtable& table, Value&& key, Value&& value,
                                std::size_t key_size, RepeatedKey repeated) {
    if (!insert_bounded(table, std::move(key), std::move(value), repeated)) {
        return Error(ErrorCode::Invalid, "too many hashtable keys share one bucket");
    }
    if (!reader.budget().spend_key_work(2 * key_size)) {
        return Error(ErrorCode::Invalid, "hashtable keys exceed the decode budget");
    }
    return {};
}

}  // namespace tarko::ser::codec
