// Hashtables and containers built from crafted input: keys chosen against
// the public hash, counts that lie, headers repeated per element, keys
// nested in keys. Each is refused as soon as it goes beyond what ordinary
// input can need, and ordinary large tables still decode in their order.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "collision_keys.hpp"
#include "ser/gp_binary_v16_values.hpp"
#include "ser/gp_binary_v18_codec.hpp"
#include "ser/hashtable_bounds.hpp"
#include "ser/ipc_binary_values.hpp"

namespace tarko::ser {
namespace {

using Entries = std::vector<std::pair<Value, Value>>;

// One codec as the tests below need it: how a hashtable value with these
// entries (in this order) looks on the wire, and the value decoder.
struct Codec {
    const char* name;
    std::function<Bytes(const Entries&)> table;
    std::function<Result<Value>(ValueReader&)> decode;
    RepeatedKey repeated;
    std::size_t largest_count;  // the most entries one message can carry
};

void put_varuint(Bytes& out, std::uint64_t n) {
    while (n >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(n | 0x80));
        n >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(n));
}

template <class Encode>
void put_entries(Bytes& out, const Entries& entries, Encode encode) {
    for (const auto& [key, value] : entries) {
        EXPECT_TRUE(encode(out, key));
        EXPECT_TRUE(encode(out, value));
    }
}

const std::vector<Codec>& codecs() {
    static const std::vector<Codec> all = {
        {"GpBinaryV18",
         [](const Entries& entries) {
             Bytes out{v18::kHashtable};
             put_varuint(out, entries.size());
             put_entries(out, entries, [](Bytes& o, const Value& v) {
                 return static_cast<bool>(v18::encode_value(o, v, 1));
             });
             return out;
         },
         [](ValueReader& reader) { return v18::decode_value(reader, 0); }, RepeatedKey::KeepLast,
         200'000},
        {"GpBinaryV16",
         [](const Entries& entries) {
             Bytes out{gp_binary_v16::kHashtable, static_cast<std::uint8_t>(entries.size() >> 8),
                       static_cast<std::uint8_t>(entries.size())};
             put_entries(out, entries, [](Bytes& o, const Value& v) {
                 return static_cast<bool>(gp_binary_v16::encode_value(o, v, 1));
             });
             return out;
         },
         [](ValueReader& reader) { return gp_binary_v16::decode_value(reader, 0); },
         RepeatedKey::KeepFirst, 65'535},
        {"IPC",
         [](const Entries& entries) {
             Bytes out{static_cast<std::uint8_t>(ValueKind::Hashtable)};
             const auto count = static_cast<std::uint32_t>(entries.size());
             for (int shift = 0; shift < 32; shift += 8) {
                 out.push_back(static_cast<std::uint8_t>(count >> shift));
             }
             put_entries(out, entries, [](Bytes& o, const Value& v) {
                 return static_cast<bool>(ipc_binary::encode_value(o, v, 1));
             });
             return out;
         },
         [](ValueReader& reader) { return ipc_binary::decode_value(reader, 0); },
         RepeatedKey::KeepFirst, 200'000},
    };
    return all;
}

struct Decoded {
    Result<Value> value;
    std::size_t stopped_at;  // input position where decoding ended
    std::size_t size;
};

Decoded decode(const Codec& codec, const Bytes& bytes) {
    ValueReader reader(bytes);
    auto value = codec.decode(reader);
    return {std::move(value), reader.position(), bytes.size()};
}

std::string error_of(const Decoded& decoded) {
    return decoded.value ? "(decoded)" : decoded.value.error().message;
}

// The largest message of `count` entries whose first ones all share one
// bucket: the decoder must give up at the first key beyond the cap instead
// of walking the chain for every key after it.
TEST(HashFlood, KeysSharingOneBucketAreRefusedAtOnce) {
    for (const Codec& codec : codecs()) {
        SCOPED_TRACE(codec.name);
        const std::size_t count = codec.largest_count;
        Entries entries;
        for (std::int32_t key : testing::ints_in_bucket(testing::reserved_bucket_count(count), 0,
                                                        kMaxKeysPerBucket + 1)) {
            entries.emplace_back(Value(key), Value());
        }
        for (std::int32_t filler = -1; entries.size() < count; --filler) {
            entries.emplace_back(Value(filler), Value());
        }
        const Decoded decoded = decode(codec, codec.table(entries));
        EXPECT_EQ(error_of(decoded), "too many hashtable keys share one bucket");
        EXPECT_LT(decoded.stopped_at, decoded.size / 100);
    }
}

// Dictionaries hash by the XOR of their entries, so keys with the very same
// hash are cheap to make; they share a bucket whatever the bucket count.
TEST(HashFlood, KeysOfOneHashAreRefused) {
    Entries entries;
    for (auto& map : testing::same_hash_dictionaries(kMaxKeysPerBucket + 1)) {
        entries.emplace_back(Value(std::move(map)), Value(true));
    }
    for (const Codec& codec : codecs()) {
        SCOPED_TRACE(codec.name);
        EXPECT_EQ(error_of(decode(codec, codec.table(entries))),
                  "too many hashtable keys share one bucket");
        // One key fewer fills the bucket exactly and still decodes.
        const Entries fitting(entries.begin(), entries.end() - 1);
        EXPECT_TRUE(decode(codec, codec.table(fitting)).value);
    }
}

// Large tables of ordinary keys decode to equal tables, iterated in the
// order a table reserved for the count and filled in wire order has, so
// what is encoded again from them is unchanged.
TEST(HashFlood, OrdinaryLargeTablesDecodeInTheirOrder) {
    const std::vector<std::pair<const char*, std::function<Value(std::int32_t)>>> kinds = {
        {"ints", [](std::int32_t i) { return Value(i); }},
        {"floats", [](std::int32_t i) { return Value(static_cast<float>(i) * 0.25f); }},
        {"strings", [](std::int32_t i) { return Value("player-" + std::to_string(i)); }},
    };
    for (const Codec& codec : codecs()) {
        for (const auto& [kind, make_key] : kinds) {
            SCOPED_TRACE(std::string(codec.name) + " " + kind);
            Entries entries;
            for (std::int32_t i = 0; i < static_cast<std::int32_t>(codec.largest_count); ++i) {
                entries.emplace_back(make_key(i), Value(i));
            }
            const Decoded decoded = decode(codec, codec.table(entries));
            ASSERT_TRUE(decoded.value) << error_of(decoded);
            const Hashtable& table = **decoded.value->get_if<HashtablePtr>();

            Hashtable expected;
            expected.reserve(entries.size());
            for (const auto& [key, value] : entries) {
                expected.try_emplace(key, value);
            }
            ASSERT_EQ(table.size(), expected.size());
            EXPECT_TRUE(std::equal(table.begin(), table.end(), expected.begin(), expected.end()));
            EXPECT_LT(longest_bucket(table), kMaxKeysPerBucket);
        }
    }
}

// GpBinaryV18 byte strings for the memory cases.
Bytes v18_bytes(std::initializer_list<Bytes> parts, std::size_t pad_to = 0) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    out.resize(std::max(out.size(), pad_to), v18::kNull);
    return out;
}

Bytes varuint(std::uint64_t n) {
    Bytes out;
    put_varuint(out, n);
    return out;
}

// Every nested container declares far more entries than the input holds;
// each may reserve what the rest of the input could fill, but together they
// draw on one budget, so the nesting cannot multiply the memory.
TEST(HashFlood, NestedReservationsShareOneBudget) {
    const std::vector<std::pair<const char*, Bytes>> levels = {
        {"hashtables", v18_bytes({{v18::kHashtable}, varuint(0x0FFFFFFF)})},
        {"object arrays", v18_bytes({{v18::kObjectArray}, varuint(0x0FFFFFFF)})},
        {"dictionaries", v18_bytes({{v18::kDictionary, 0, 0}, varuint(0x0FFFFFFF)})},
    };
    for (const auto& [name, level] : levels) {
        SCOPED_TRACE(name);
        Bytes input;
        for (int depth = 0; depth < 30; ++depth) {
            input.insert(input.end(), level.begin(), level.end());
        }
        input.resize(64 * 1024, v18::kNull);
        ValueReader reader(input);
        const auto value = v18::decode_value(reader, 0);
        ASSERT_FALSE(value);
        EXPECT_EQ(value.error().message, "decoded message exceeds its memory budget");
    }
}

// A dictionary array's elements share its type-descriptor header instead of
// one copy each, and the header is no longer than a value can need.
TEST(HashFlood, DictionaryArrayElementsShareTheirHeader) {
    // Dictionary<string, Dictionary<byte, int[][]>>[] of 10,000 empty elements.
    const Bytes header = {v18::kString, v18::kDictionary, v18::kByte, v18::kArray, v18::kIntArray};
    Bytes input = v18_bytes({{v18::kDictionaryArray}, header, varuint(10'000)});
    input.resize(input.size() + 10'000, 0);
    ValueReader reader(input);
    const auto value = v18::decode_value(reader, 0);
    ASSERT_TRUE(value) << value.error().message;
    const auto& dicts = *value->get_if<std::vector<GenericDictionary>>();
    ASSERT_EQ(dicts.size(), 10'000U);
    EXPECT_EQ(dicts.front().header, header);
    EXPECT_EQ(&dicts.front().header.bytes(), &dicts.back().header.bytes());

    // Ranks beyond the depth limit: before, each element copied all of them.
    Bytes deep = {v18::kDictionaryArray, v18::kString};
    deep.insert(deep.end(), 40'000, v18::kArray);
    deep.push_back(v18::kIntArray);
    ValueReader deep_reader(deep);
    const auto refused = v18::decode_value(deep_reader, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::DepthLimit);
}

// A key nested in a key is hashed again at every level above it: 30 levels
// of hashtables around a bool[] of 3 million elements would hash it 30
// times. The work is paid from the decode budget and refused when spent.
TEST(HashFlood, KeysNestedInKeysExhaustTheKeyBudget) {
    const std::size_t bits = 3'000'000;
    Bytes input;
    for (int level = 0; level < 30; ++level) {
        input.push_back(v18::kHashtable);
        input.push_back(1);  // one entry, whose key is the next level
    }
    input.push_back(v18::kBoolArray);
    put_varuint(input, bits);
    input.resize(input.size() + bits / 8, 0xA5);
    for (int level = 0; level < 30; ++level) {
        input.push_back(v18::kNull);  // each level's value
    }
    ValueReader reader(input);
    const auto value = v18::decode_value(reader, 0);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message, "hashtable keys exceed the decode budget");

    // Three levels are within what an honest message may do.
    Bytes shallow;
    for (int level = 0; level < 3; ++level) {
        shallow.insert(shallow.end(), {v18::kHashtable, 1});
    }
    shallow.insert(shallow.end(), {v18::kBoolArray, 8, 0xFF, v18::kNull, v18::kNull, v18::kNull});
    ValueReader shallow_reader(shallow);
    EXPECT_TRUE(v18::decode_value(shallow_reader, 0));
}

// Keys chosen to gather in one bucket of the count that growth will pick:
// plain insertion ends with one long chain, bounded insertion lays the
// table out again over another bucket count.
TEST(HashtableBounds, GrowthThatGathersKeysIsLaidOutAgain) {
    const std::size_t count = 3000;
    Hashtable plain_growth;
    for (std::int32_t i = 0; plain_growth.size() < count; ++i) {
        plain_growth.emplace(Value(i), Value());
    }
    const std::size_t final_buckets = plain_growth.bucket_count();

    const auto keys = testing::ints_in_bucket(final_buckets, 7, count);
    Hashtable plain;
    Hashtable bounded;
    std::size_t refused = 0;
    for (std::int32_t key : keys) {
        plain.emplace(Value(key), Value());
        if (!insert_bounded(bounded, Value(key), Value(), RepeatedKey::KeepLast)) {
            ++refused;
        }
    }
    ASSERT_EQ(plain.bucket_count(), final_buckets);
    EXPECT_EQ(longest_bucket(plain), count);
    EXPECT_EQ(refused, 0U);
    EXPECT_EQ(bounded.size(), count);
    EXPECT_LE(longest_bucket(bounded), kMaxKeysPerBucket);
}

TEST(HashtableBounds, FullBucketTakesNoNewKeyButUpdatesItsOwn) {
    Hashtable table;
    const auto keys = testing::same_hash_dictionaries(kMaxKeysPerBucket + 1);
    for (std::size_t i = 0; i < kMaxKeysPerBucket; ++i) {
        ASSERT_TRUE(insert_bounded(table, Value(keys[i]), Value(1), RepeatedKey::KeepLast));
    }
    EXPECT_FALSE(insert_bounded(table, Value(keys.back()), Value(1), RepeatedKey::KeepLast));
    EXPECT_TRUE(insert_bounded(table, Value(keys[3]), Value(2), RepeatedKey::KeepLast));
    EXPECT_TRUE(insert_bounded(table, Value(keys[4]), Value(2), RepeatedKey::KeepFirst));
    EXPECT_EQ(table.at(Value(keys[3])), Value(2));
    EXPECT_EQ(table.at(Value(keys[4])), Value(1));
    EXPECT_EQ(table.size(), kMaxKeysPerBucket);
}

TEST(HashtableBounds, RefusedEditPutsEveryKeyBack) {
    const auto keys = testing::same_hash_dictionaries(kMaxKeysPerBucket + 1);
    Hashtable table;
    for (std::size_t i = 0; i + 2 < kMaxKeysPerBucket; ++i) {
        table.emplace(Value(keys[i]), Value(0));
    }
    table.emplace(Value("kept"), Value(0));
    table.emplace(Value("erased"), Value(0));
    const Hashtable before = table;

    TableEdit edit(table);
    EXPECT_TRUE(edit.assign(Value("kept"), Value(1)));
    edit.erase(Value("erased"));
    EXPECT_TRUE(edit.assign(Value("new"), Value(1)));
    EXPECT_TRUE(edit.assign(Value(keys[kMaxKeysPerBucket - 2]), Value(1)));
    EXPECT_TRUE(edit.assign(Value(keys[kMaxKeysPerBucket - 1]), Value(1)));
    EXPECT_FALSE(edit.assign(Value(keys[kMaxKeysPerBucket]), Value(1)));
    edit.undo();
    EXPECT_EQ(Value(std::make_shared<Hashtable>(table)),
              Value(std::make_shared<Hashtable>(before)));
}

}  // namespace
}  // namespace tarko::ser
