#pragma once
// Hashtable keys an attacker can choose against the public ValueHash: keys
// that share one bucket of a table of known size, and dictionaries that all
// have one and the same hash. Shared by the tests, the benchmarks and the
// loopback attack tool.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "ser/value.hpp"

namespace tarko::ser::testing {

// The bucket count of a table reserved for `count` keys, as every decoder
// reserves a hashtable from its declared entry count.
inline std::size_t reserved_bucket_count(std::size_t count) {
    Hashtable table;
    table.reserve(count);
    return table.bucket_count();
}

// `count` int32 keys, searched upward from `from`, that all land in bucket
// `bucket` of a table with `bucket_count` buckets.
inline std::vector<std::int32_t> ints_in_bucket(std::size_t bucket_count, std::size_t bucket,
                                                std::size_t count, std::int32_t from = 0) {
    std::vector<std::int32_t> keys;
    for (std::int32_t candidate = from; keys.size() < count; ++candidate) {
        if (ValueHash{}(Value(candidate)) % bucket_count == bucket) {
            keys.push_back(candidate);
        }
    }
    return keys;
}

// `count` int32 keys filling buckets 0, 1, ... of a table with
// `bucket_count` buckets with exactly `per_bucket` keys each: the most
// crowded table a bucket cap of `per_bucket` still lets through.
inline std::vector<std::int32_t> ints_filling_buckets(std::size_t bucket_count,
                                                      std::size_t per_bucket, std::size_t count) {
    const std::size_t buckets = (count + per_bucket - 1) / per_bucket;
    std::vector<std::size_t> filled(buckets, 0);
    std::vector<std::int32_t> keys;
    for (std::int32_t candidate = 0; keys.size() < count; ++candidate) {
        const std::size_t bucket = ValueHash{}(Value(candidate)) % bucket_count;
        if (bucket < buckets && filled[bucket] < per_bucket) {
            ++filled[bucket];
            keys.push_back(candidate);
        }
    }
    return keys;
}

// What one entry of a dictionary adds (by XOR) to the dictionary's hash:
// combine(FNV-1a of the key byte, hash of the value), as the hash is defined.
inline std::uint64_t entry_share(std::uint8_t key, const Value& value) {
    std::uint64_t key_hash = 0xcbf29ce484222325ULL;
    key_hash = (key_hash ^ key) * 0x100000001b3ULL;
    const std::uint64_t value_hash = ValueHash{}(value);
    return key_hash ^ (value_hash + 0x9e3779b97f4a7c15ULL + (key_hash << 6) + (key_hash >> 2));
}

// The dictionary key that holds the family tag below.
inline constexpr std::uint8_t kFamilyTagKey = 255;

// `count` distinct dictionaries with one and the same ValueHash.
//
// A dictionary hashes by the XOR of its entries' hashes. Each dictionary
// here holds the keys 0..n-1, each with the value 0 or 1; flipping key k's
// value flips the XOR by d_k. Any set of keys whose d_k XOR to zero can be
// flipped together without changing the hash, and with n > 64 the 64-bit
// d_k are linearly dependent over GF(2): Gaussian elimination finds n - 64
// such independent sets, whose 2^(n-64) combinations are the dictionaries.
// `tag` (the value under kFamilyTagKey) tells apart families of different
// hash.
inline std::vector<ParameterMap> same_hash_dictionaries(std::size_t count, std::int32_t tag = 0) {
    std::size_t free_bits = 0;
    while ((std::size_t{1} << free_bits) < count) {
        ++free_bits;
    }
    const std::size_t keys = 64 + free_bits + 4;  // a few spare: some d_k may be dependent early
    if (keys > 255) {
        throw std::invalid_argument("too many dictionaries of one hash requested");
    }

    // d_k, and for each reduced vector the set of keys it combines.
    struct Row {
        std::uint64_t bits;
        std::vector<bool> keys;
    };
    std::vector<Row> basis;  // one row per leading bit, highest first
    std::vector<std::vector<bool>> null_sets;
    for (std::size_t k = 0; k < keys; ++k) {
        const auto key = static_cast<std::uint8_t>(k);
        Row row{entry_share(key, Value(0)) ^ entry_share(key, Value(1)), std::vector<bool>(keys)};
        row.keys[k] = true;
        for (const Row& pivot : basis) {
            if (row.bits & (std::uint64_t{1} << (63 - std::countl_zero(pivot.bits)))) {
                row.bits ^= pivot.bits;
                for (std::size_t i = 0; i < keys; ++i) {
                    row.keys[i] = row.keys[i] != pivot.keys[i];
                }
            }
        }
        if (row.bits == 0) {
            null_sets.push_back(row.keys);
        } else {
            basis.push_back(std::move(row));
        }
    }
    if (null_sets.size() < free_bits) {
        throw std::logic_error("not enough free choices for same-hash dictionaries");
    }

    std::vector<ParameterMap> out;
    for (std::size_t choice = 0; out.size() < count; ++choice) {
        std::vector<bool> flipped(keys);
        for (std::size_t b = 0; b < free_bits; ++b) {
            if (choice & (std::size_t{1} << b)) {
                for (std::size_t i = 0; i < keys; ++i) {
                    flipped[i] = flipped[i] != null_sets[b][i];
                }
            }
        }
        ParameterMap map;
        for (std::size_t k = 0; k < keys; ++k) {
            map[static_cast<std::uint8_t>(k)] = Value(flipped[k] ? 1 : 0);
        }
        map[kFamilyTagKey] = Value(tag);
        out.push_back(std::move(map));
    }
    for (const auto& map : out) {
        if (ValueHash{}(Value(map)) != ValueHash{}(Value(out.front()))) {
            throw std::logic_error("same-hash dictionaries differ in hash");
        }
    }
    return out;
}

}  // namespace tarko::ser::testing
