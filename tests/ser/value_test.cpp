/*
 * Pins down the value model: which alternative a C++ type selects, when two Values are equal and
 * hash alike, and what copying, moving and assigning from a nested part do. Further tests cover
 * the sorted parameter map, the result types and the message defaults. Larger sets of cases are
 * rows in a table, and the failure output names the row. Alternatives are written as bare index
 * numbers, so reordering them breaks the name table and the selection table.
 */
#include "ser/value.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ser/message.hpp"
#include "ser/result.hpp"

namespace tarko::ser {
namespace {

// A key listed twice keeps the later value. The entries go in one by one in the listed order,
// which lets the equality test build the same table in two orders.
HashtablePtr table_of(std::vector<std::pair<Value, Value>> entries) {
    auto table = make_hashtable();
    for (auto& [key, value] : entries) {
        (*table)[key] = value;
    }
    return table;
}

TEST(ValueModel, TypeNamesFollowTheAlternativeOrder) {
    // The rows are samples, not the full list. Index 31 is one past pre_serialized and has to give
    // the fallback name instead of reading beyond the names.
    const std::vector<std::pair<std::size_t, std::string_view>> rows = {
        {0, "null"},
        {4, "int32"},
        {9, "bytes"},
        {10, "bool[]"},
        {17, "object[]"},
        {18, "jagged[]"},
        {20, "generic_dictionary"},
        {21, "hashtable"},
        {25, "operation_response"},
        {28, "hashtable[]"},
        {30, "pre_serialized"},
        {31, "unknown"},
    };
    for (const auto& [index, name] : rows) {
        EXPECT_EQ(type_name(index), name) << index;
    }
}

// Each payload type lands on its own alternative, and the Value stays small
// because large, rare records live out of line.
TEST(ValueModel, EachPayloadSelectsItsAlternative) {
    // Value("text") is the delicate row: a string literal converts to bool by a built-in
    // conversion, which overload resolution prefers to building a std::string. Index 8 shows that
    // it does not end up as a bool at 1. The integer rows likewise show that each width keeps its
    // own alternative.
    const std::vector<std::pair<Value, std::size_t>> rows = {
        {Value{}, 0},
        {Value(true), 1},
        {Value(std::uint8_t{1}), 2},
        {Value(std::int16_t{1}), 3},
        {Value(1), 4},
        {Value(std::int64_t{1}), 5},
        {Value(1.0f), 6},
        {Value(1.0), 7},
        {Value("text"), 8},
        {Value(Bytes{1}), 9},
        {Value(std::vector<bool>{true}), 10},
        {Value(std::vector<std::string>{"a"}), 16},
        {Value(ObjectArray{}), 17},
        {Value(JaggedArray{}), 18},
        {Value(ParameterMap{}), 19},
        {Value(GenericDictionary{}), 20},
        {Value(HashtablePtr{}), 21},
        {Value(CustomValue{}), 22},
        {Value(EventMessage{}), 23},
        {Value(OperationRequestMessage{}), 24},
        {Value(OperationResponseMessage{}), 25},
        {Value(std::vector<CustomValue>{}), 29},
        {Value(PreSerialized{}), 30},
    };
    for (const auto& [value, index] : rows) {
        EXPECT_EQ(value.index(), index) << type_name(index);
    }
    EXPECT_LE(sizeof(Value), 40u);
}

TEST(ValueModel, TypedAccessNeverConverts) {
    const Value byte(std::uint8_t{5});
    EXPECT_EQ(*byte.get_if<std::uint8_t>(), 5);
    EXPECT_EQ(byte.get_if<std::int32_t>(), nullptr);
    EXPECT_EQ(byte.get_if<std::int64_t>(), nullptr);

    const Value objects(ObjectArray{{Value(1)}});
    EXPECT_NE(objects.get_if<ObjectArray>(), nullptr);
    EXPECT_EQ(objects.get_if<JaggedArray>(), nullptr);

    // PreSerialized wraps bytes but is an alternative of its own, so asking for Bytes gives null
    // even though the content is a byte sequence.
    const Value pre(PreSerialized{{0x08}});
    EXPECT_EQ(pre.get_if<Bytes>(), nullptr);
    EXPECT_TRUE(pre.is<PreSerialized>());

    Value response(OperationResponseMessage{7, -2, "x", {}});
    ASSERT_NE(response.get_if<OperationResponseMessage>(), nullptr);
    // get_if on a non-const Value points into the Value itself, so the write is seen by the next
    // access.
    response.get_if<OperationResponseMessage>()->return_code = 3;
    EXPECT_EQ(response.get_if<OperationResponseMessage>()->return_code, 3);
}

struct EqualityRow {
    const char* name;
    Value a;
    Value b;
    bool equal;
};

TEST(ValueModel, EqualityFollowsTheValueRules) {
    // Floats compare by their bits, not by the IEEE rules. A NaN therefore equals itself, which a
    // hashtable key needs to be found again, while +0 and -0 differ.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<EqualityRow> rows = {
        {"int32 vs int64", Value(7), Value(std::int64_t{7}), false},
        {"byte vs int32", Value(std::uint8_t{5}), Value(5), false},
        {"same int32", Value(7), Value(7), true},
        {"nulls", Value{}, Value{}, true},
        {"float +0 vs -0", Value(0.0f), Value(-0.0f), false},
        {"double +0 vs -0", Value(0.0), Value(-0.0), false},
        {"same NaN bits", Value(nan), Value(nan), true},
        {"float[] by bits", Value(std::vector<float>{0.0f}), Value(std::vector<float>{-0.0f}),
         false},
        {"string vs bytes", Value("a"), Value(Bytes{'a'}), false},
        {"bytes vs pre_serialized", Value(Bytes{8}), Value(PreSerialized{{8}}), false},
        {"object[] vs jagged[]", Value(ObjectArray{}), Value(JaggedArray{}), false},
        {"object[] elementwise", Value(ObjectArray{{Value(1), Value("x")}}),
         Value(ObjectArray{{Value(1), Value("x")}}), true},
        {"object[] element type", Value(ObjectArray{{Value(1)}}),
         Value(ObjectArray{{Value(std::int64_t{1})}}), false},
        {"generic header differs", Value(GenericDictionary{{7, 0}, {{Value("a"), Value(1)}}}),
         Value(GenericDictionary{{0, 0}, {{Value("a"), Value(1)}}}), false},
        {"generic order matters",
         Value(GenericDictionary{{0, 0}, {{Value(1), Value()}, {Value(2), Value()}}}),
         Value(GenericDictionary{{0, 0}, {{Value(2), Value()}, {Value(1), Value()}}}), false},
        {"hashtable insertion order",
         Value(table_of({{Value(1), Value("a")}, {Value("k"), Value(2.5)}})),
         Value(table_of({{Value("k"), Value(2.5)}, {Value(1), Value("a")}})), true},
        {"hashtable value differs", Value(table_of({{Value(1), Value("a")}})),
         Value(table_of({{Value(1), Value("b")}})), false},
        {"empty pointer vs empty map", Value(HashtablePtr{}), Value(make_hashtable()), false},
        {"two empty pointers", Value(HashtablePtr{}), Value(HashtablePtr{}), true},
        {"hashtable[] elementwise",
         Value(std::vector<HashtablePtr>{table_of({{Value(1), Value(2)}})}),
         Value(std::vector<HashtablePtr>{table_of({{Value(1), Value(2)}})}), true},
        {"custom code", Value(CustomValue{1, {2}}), Value(CustomValue{2, {2}}), false},
        {"response debug absent vs empty", Value(OperationResponseMessage{1, 0, std::nullopt, {}}),
         Value(OperationResponseMessage{1, 0, "", {}}), false},
        {"event parameters", Value(EventMessage{3, {{1, Value(true)}}}),
         Value(EventMessage{3, {{1, Value(true)}}}), true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.a == row.b, row.equal) << row.name;
        // The swapped comparison catches a rule that looks at one side only, for example one that
        // ignores what just the right operand has.
        EXPECT_EQ(row.b == row.a, row.equal) << row.name;
        // Equal Values must hash alike or lookups would miss them. The insertion order row makes
        // this strict: both tables hold 1 and "k", so the hash must not depend on the order of the
        // entries. For unequal rows nothing is asked, since collisions are allowed.
        if (row.equal) {
            EXPECT_EQ(ValueHash{}(row.a), ValueHash{}(row.b)) << row.name;
        }
    }
}

TEST(ValueModel, HashtableKeysDistinguishAlternatives) {
    Hashtable table;
    // The three sevens differ only in their type, so they must stay three entries. If equality
    // converted between widths, the later assignments would overwrite the first.
    table[Value(7)] = Value("int32");
    table[Value(std::int64_t{7})] = Value("int64");
    table[Value(std::uint8_t{7})] = Value("byte");
    EXPECT_EQ(table.size(), 3u);
    EXPECT_EQ(table.at(Value(std::int64_t{7})), Value("int64"));
    // Different alternatives of the same number also hash apart.
    EXPECT_NE(ValueHash{}(Value(7)), ValueHash{}(Value(std::int64_t{7})));
}

TEST(ValueModel, CopiesShareHashtablesButDeepCopyEverythingElse) {
    Value original(make_hashtable());
    // The copy takes over the pointer, not the table, so the insertion through the copy raises the
    // original's size to 1. Code that wants an independent table has to build a new one.
    Value copy = original;
    (**copy.get_if<HashtablePtr>())[Value("k")] = Value(1);
    EXPECT_EQ((*original.get_if<HashtablePtr>())->size(), 1u);

    Value objects(ObjectArray{{Value(1)}});
    Value objects_copy = objects;
    objects_copy.get_if<ObjectArray>()->items.push_back(Value(2));
    EXPECT_EQ(objects.get_if<ObjectArray>()->items.size(), 1u);

    Value dict(GenericDictionary{{0, 0}, {}});
    Value dict_copy = dict;
    dict_copy.get_if<GenericDictionary>()->entries.emplace_back(Value(1), Value(2));
    EXPECT_TRUE(dict.get_if<GenericDictionary>()->entries.empty());
}

TEST(ValueModel, AssignmentFromAPartOfItselfIsSafe) {
    Value nested(ObjectArray{{Value(ObjectArray{{Value("inner")}}), Value(2)}});
    // The source lives inside the destination. Releasing the old array before the new content is
    // secured would destroy items[0] while it is still being read. The move below has the same
    // hazard, one level further in.
    nested = nested.get_if<ObjectArray>()->items[0];
    EXPECT_EQ(nested, Value(ObjectArray{{Value("inner")}}));

    nested = std::move(nested.get_if<ObjectArray>()->items[0]);
    EXPECT_EQ(nested, Value("inner"));

    Value moved_from("x");
    Value target = std::move(moved_from);
    // A plain std::variant would keep holding a moved-from string here. Value promises more: after
    // a move the source is null.
    EXPECT_TRUE(moved_from.is_null());  // NOLINT(bugprone-use-after-move)
}

TEST(ParameterMapModel, FindOrInsertKeepsKeysSortedAndUnique) {
    ParameterMap map;
    map[5] = Value("first");
    map[1] = Value(1);
    // The key exists already, so this finds the entry and overwrites it; the size stays at 2.
    map[5] = Value("second");
    ASSERT_EQ(map.size(), 2u);
    std::vector<std::uint8_t> keys;
    for (const auto& entry : map) {
        keys.push_back(entry.key);
    }
    EXPECT_EQ(keys, (std::vector<std::uint8_t>{1, 5}));
    EXPECT_EQ(map.find_parameter(5), Value("second"));
}

TEST(ParameterMapModel, LookupOfAMissingKeyNeverInserts) {
    ParameterMap map{{3, Value(true)}};
    // A missing key yields a reference to a null Value, which looks the same as a stored null.
    // Callers that must know whether the key exists need find, which returns nullptr for it.
    const Value& missing = map.find_parameter(4);
    EXPECT_TRUE(missing.is_null());
    EXPECT_EQ(map.find(4), nullptr);
    EXPECT_EQ(map.size(), 1u);
    EXPECT_TRUE(map.erase(3));
    EXPECT_FALSE(map.erase(3));
    EXPECT_TRUE(map.empty());
}

TEST(ParameterMapModel, HoldsEveryKeyFromZeroTo255) {
    ParameterMap map;
    // The counter is an int because an unsigned byte never drops below 0, so the loop would not
    // end. Counting down makes each new key the smallest so far, which means that the sorted order
    // cannot come from appending.
    for (int key = 255; key >= 0; --key) {
        map[static_cast<std::uint8_t>(key)] = Value(key);
    }
    // 256 entries are one more than a byte can count; a size kept in eight bits would read 0 here.
    ASSERT_EQ(map.size(), 256u);
    int expected = 0;
    for (const auto& entry : map) {
        EXPECT_EQ(entry.key, expected);
        EXPECT_EQ(entry.value, Value(expected));
        ++expected;
    }
}

TEST(ResultType, CarriesAValueOrAnError) {
    Result<Value> good(Value(3));
    ASSERT_TRUE(good);
    EXPECT_EQ(*good, Value(3));

    // The check must come before the access: a Result holds either the value or the error, so
    // error() is read only once the failure is established.
    Result<Value> bad(Error(ErrorCode::Truncated, "read_u8 truncated"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, ErrorCode::Truncated);
    EXPECT_EQ(bad.error().message, "read_u8 truncated");

    // A default Status means success, and an Error converts to a failed one, so a function can
    // return either directly.
    Status ok;
    EXPECT_TRUE(ok);
    Status failed = Error(ErrorCode::DepthLimit, "deep");
    EXPECT_EQ(static_cast<int>(failed.error().code), 7);
}

TEST(MessageRecords, DefaultsAndKindNumbers) {
    // A default envelope holds an InitMessage, and kind() reports it. The std::get below would
    // throw if another alternative were held.
    const MessageEnvelope envelope;
    EXPECT_EQ(envelope.kind(), MessageKind::Init);
    const auto& init = std::get<InitMessage>(envelope.message);
    EXPECT_EQ(init.protocol_major, 1);
    EXPECT_EQ(init.protocol_minor, 8);
    EXPECT_EQ(init.client_kind, 15);
    EXPECT_EQ(init.client_version, (ClientVersion{4, 1, 6, 8}));

    // The outer parentheses are needed because the preprocessor does not treat braces as grouping
    // and would split the macro's arguments at the comma inside them.
    EXPECT_EQ((MessageEnvelope{InternalOperationResponse{}, false}.kind()),
              MessageKind::InternalOperationResponse);
    EXPECT_EQ((MessageEnvelope{RawMessage{}, false}.kind()), MessageKind::Raw);
}

}  // namespace
}  // namespace tarko::ser
