// How values and property tables read in the admin API.

#include "server/admin/value_json.hpp"

#include <gtest/gtest.h>

#include "http/json_text.hpp"

namespace server {
namespace {

using tarko::ser::Value;

// Checks the JSON text that value_to_json and properties_to_json produce, for single values and
// for whole tables. This helper joins conversion and printing, so the value tests compare plain
// strings. Values without a readable form become a placeholder text rather than an error, and
// property keys are turned into member names, which can make two keys meet in one name.
std::string shown(const Value& value) {
    return json_text(value_to_json(value));
}

TEST(ValueToJson, EachAlternative) {
    auto table = tarko::ser::make_hashtable();
    (*table)[Value("k")] = Value(std::int16_t{-2});
    tarko::ser::ParameterMap dictionary;
    dictionary[7] = Value("seven");
    // Bytes print as upper-case hex with two digits each, so 0x0F keeps its leading zero. A null
    // table pointer reads as null, not as {}. Integer and boolean vectors give the placeholder
    // although string vectors are written out.
    const struct {
        Value value;
        const char* json;
    } rows[] = {
        {Value(), "null"},
        {Value(true), "true"},
        {Value(std::uint8_t{200}), "200"},
        {Value(std::int16_t{-300}), "-300"},
        {Value(std::int32_t{-70000}), "-70000"},
        {Value(std::int64_t{-5000000000}), "-5000000000"},
        {Value(0.5f), "0.5"},
        {Value(2.25), "2.25"},
        {Value("text"), "\"text\""},
        {Value(tarko::ser::Bytes{0x00, 0xAB, 0x0F}), "\"00AB0F\""},
        {Value(std::vector<std::string>{"a", "b"}), "[\"a\",\"b\"]"},
        {Value(tarko::ser::ObjectArray{{Value(1), Value("x"), Value()}}), "[1,\"x\",null]"},
        {Value(dictionary), "{\"7\":\"seven\"}"},
        {Value(table), "{\"k\":-2}"},
        {Value(tarko::ser::HashtablePtr{}), "null"},
        {Value(std::vector<std::int32_t>{1, 2}), "\"<complex>\""},
        {Value(std::vector<bool>{true}), "\"<complex>\""},
        {Value(tarko::ser::CustomValue{1, {2}}), "\"<complex>\""},
        {Value(tarko::ser::EventMessage{}), "\"<complex>\""},
        {Value(tarko::ser::PreSerialized{{1}}), "\"<complex>\""},
    };
    // The type name in the failure message tells which row failed, since several rows expect the
    // same text.
    for (const auto& row : rows)
        EXPECT_EQ(shown(row.value), row.json) << tarko::ser::type_name(row.value.index());
}

TEST(PropertiesToJson, NamesMembersByTheKeyText) {
    tarko::ser::Hashtable table;
    table[Value("name")] = Value("a");
    table[Value(std::uint8_t{255})] = Value(std::uint8_t{4});
    table[Value(std::int16_t{-1})] = Value(true);
    table[Value(std::int32_t{70000})] = Value(1);
    table[Value(std::int64_t{9})] = Value(2);
    // Members come out sorted by name as text. The 64-bit key has no text of its own and falls
    // under "(complex_key)". The raw string needs its x delimiter because that name contains a
    // parenthesis followed by a quote, which would otherwise end it.
    EXPECT_EQ(json_text(properties_to_json(table)),
              R"x({"(complex_key)":2,"-1":true,"255":4,"70000":1,"name":"a"})x");
}

// The string "1" and the byte 1 both read as "1". Only the single member is checked, not which of
// the two values it holds.
TEST(PropertiesToJson, CoincidingNamesLeaveOneMember) {
    tarko::ser::Hashtable table;
    table[Value("1")] = Value("string key");
    table[Value(std::uint8_t{1})] = Value("byte key");
    const auto json = properties_to_json(table);
    ASSERT_EQ(json.size(), 1u);
    EXPECT_TRUE(json.contains("1"));
}

}  // namespace
}  // namespace server
