// Decoding hashtables whose keys are chosen against the public hash, beside
// ordinary tables of the same size: the worst a sender can still do once
// every bucket is capped (16 keys) and every message has its decode budget.
// Goal: the crowded cases within twice the time of the ordinary ones.
//
//   build/bench/ser/ser_hash_flood_bench

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ser/gp_binary_v18_codec.hpp"
#include "ser/hashtable_bounds.hpp"
#include "tests/ser/collision_keys.hpp"

namespace tarko::ser {
namespace {

// A GpBinaryV18 hashtable value with `keys` (in this order) and null values.
Bytes table_bytes(const std::vector<Value>& keys) {
    Bytes out{v18::kHashtable};
    for (std::size_t n = keys.size();; n >>= 7) {
        out.push_back(static_cast<std::uint8_t>(n >= 0x80 ? (n & 0x7F) | 0x80 : n));
        if (n < 0x80) {
            break;
        }
    }
    for (const Value& key : keys) {
        if (!v18::encode_value(out, key, 1)) {
            std::abort();
        }
        out.push_back(v18::kNull);
    }
    return out;
}

void decode_table(benchmark::State& state, const Bytes& input, std::size_t keys) {
    for (auto _ : state) {
        ValueReader reader(input);
        auto value = v18::decode_value(reader, 0);
        if (!value) {
            state.SkipWithError(value.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.counters["keys"] = static_cast<double>(keys);
    state.counters["bytes"] = static_cast<double>(input.size());
    state.counters["ns/key"] = benchmark::Counter(
        static_cast<double>(keys),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

constexpr std::size_t kIntKeys = 80'000;  // about what one 512,000-byte message holds

void BM_OrdinaryIntKeys(benchmark::State& state) {
    std::vector<Value> keys;
    for (std::int32_t i = 0; i < static_cast<std::int32_t>(kIntKeys); ++i) {
        keys.emplace_back(i * 7919);
    }
    decode_table(state, table_bytes(keys), keys.size());
}
BENCHMARK(BM_OrdinaryIntKeys)->Unit(benchmark::kMillisecond);

// Every used bucket holds exactly as many keys as the cap allows.
void BM_CrowdedIntKeys(benchmark::State& state) {
    std::vector<Value> keys;
    for (std::int32_t key : testing::ints_filling_buckets(testing::reserved_bucket_count(kIntKeys),
                                                          kMaxKeysPerBucket, kIntKeys)) {
        keys.emplace_back(key);
    }
    decode_table(state, table_bytes(keys), keys.size());
}
BENCHMARK(BM_CrowdedIntKeys)->Unit(benchmark::kMillisecond);

constexpr std::size_t kDictionaryKeys = 2048;  // about 400,000 bytes

// Dictionary keys of distinct hashes, the same shape as the crowded ones.
void BM_OrdinaryDictionaryKeys(benchmark::State& state) {
    std::vector<Value> keys;
    for (std::int32_t tag = 0; keys.size() < kDictionaryKeys; ++tag) {
        ParameterMap map;
        for (std::uint8_t k = 0; k < 72; ++k) {
            map[k] = Value((tag >> (k % 11)) & 1);
        }
        map[testing::kFamilyTagKey] = Value(tag);
        keys.emplace_back(std::move(map));
    }
    decode_table(state, table_bytes(keys), keys.size());
}
BENCHMARK(BM_OrdinaryDictionaryKeys)->Unit(benchmark::kMillisecond);

// Groups of sixteen dictionaries with one full hash each: every key of a
// group is compared with all before it, the most the cap lets through.
void BM_SameHashDictionaryKeys(benchmark::State& state) {
    const std::size_t buckets = testing::reserved_bucket_count(kDictionaryKeys);
    std::vector<bool> used(buckets);
    std::vector<Value> keys;
    for (std::int32_t tag = 0; keys.size() < kDictionaryKeys; ++tag) {
        auto group = testing::same_hash_dictionaries(kMaxKeysPerBucket, tag);
        const std::size_t bucket = ValueHash{}(Value(group.front())) % buckets;
        if (used[bucket]) {
            continue;  // each group a bucket of its own, filled to the cap
        }
        used[bucket] = true;
        for (auto& map : group) {
            keys.emplace_back(std::move(map));
        }
    }
    decode_table(state, table_bytes(keys), keys.size());
}
BENCHMARK(BM_SameHashDictionaryKeys)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarko::ser

BENCHMARK_MAIN();
