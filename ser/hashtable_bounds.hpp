#pragma once
// Hashtables whose keys come from outside.
//
// ValueHash is public and a table's bucket count follows from how many keys
// it holds, so a sender can choose keys that all land in one bucket: every
// insertion then walks one long chain, and linear input costs quadratic
// time. Tables built from outside input are filled through insert_bounded,
// which keeps every bucket at kMaxKeysPerBucket keys or fewer and refuses a
// key that would go beyond. Ordinary keys never come near the cap: the
// longest bucket of 200,000 sequential integers, floats or strings holds 9.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "ser/value.hpp"

namespace tarko::ser {

inline constexpr std::size_t kMaxKeysPerBucket = 16;

enum class RepeatedKey : std::uint8_t {
    KeepFirst,  // the value stored first stays
    KeepLast,   // the new value replaces it
};

// Stores `key` → `value` unless that would put more than kMaxKeysPerBucket
// keys into one bucket: false, with the table unchanged, when the key is new
// and its bucket full. When the insertion grows the table and the new layout
// gathers more than that many keys in one bucket (keys chosen for the bucket
// count that growth was going to pick), the table is laid out again over
// other bucket counts until none is overfull.
[[nodiscard]] bool insert_bounded(Hashtable& table, Value&& key, Value&& value,
                                  RepeatedKey repeated);

// The most keys that share one bucket of `table`.
std::size_t longest_bucket(const Hashtable& table);

// A change of several keys of a stored table that happens whole or not at
// all: assign() refuses a key as insert_bounded does, and undo() then puts
// back what every key touched so far held before.
class TableEdit {
public:
    explicit TableEdit(Hashtable& table) : table_(table) {}

    // False when the key is new and its bucket full; nothing changed then.
    [[nodiscard]] bool assign(const Value& key, const Value& value);
    void erase(const Value& key);
    // Restores the table's keys and values as they were before this edit.
    void undo();

private:
    void remember(const Value& key);

    Hashtable& table_;
    // Each touched key with its earlier value, or none when it was absent.
    std::vector<std::pair<Value, std::optional<Value>>> before_;
};

}  // namespace tarko::ser
