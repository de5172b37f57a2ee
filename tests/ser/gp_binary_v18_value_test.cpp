#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "ser/gp_binary_v18_codec.hpp"
#include "tests/test_seed.hpp"
#include "value_generator.hpp"

namespace tarko::ser {
namespace {

using testing::hex;
using testing::to_hex;

// Decodes one value and turns leftover bytes into an error, so a decoder that stops early can't
// pass a round trip. The decoder's own errors pass through unchanged, which the failure table
// relies on.
Result<Value> decode_all(const Bytes& bytes) {
    ValueReader reader(bytes);
    auto value = v18::decode_value(reader, 0);
    if (value && !reader.at_end()) {
        return Error(ErrorCode::Invalid, "test: bytes left after the value");
    }
    return value;
}

// Entries are assigned in list order, so a repeated key would keep its last value, the same rule
// the decoder follows for hashtables.
HashtablePtr table_of(std::vector<std::pair<Value, Value>> entries) {
    auto table = make_hashtable();
    for (auto& [key, value] : entries) {
        (*table)[key] = value;
    }
    return table;
}

// n object arrays around a scalar: the scalar sits at depth n.
Value nested(int levels) {
    // With levels 0 the result is the bare scalar. nested(32) is the deepest value these tests
    // expect to encode, and nested(33) the first to be refused.
    Value value(1);
    for (int i = 0; i < levels; ++i) {
        // Wraps the current value in a new one-element array. The moved-from value is assigned
        // again at once, so the next pass starts from the wrapped one.
        value = Value(ObjectArray{{std::move(value)}});
    }
    return value;
}

// Shared by the two-way table and the decode-only table; in the latter the bytes are input and
// never expected output.
struct Wire {
    const char* name;
    Value value;
    const char* bytes;
};

// Values and their exact bytes; every row also decodes back to its value.
TEST(GpBinaryV18Values, EncodeToExactBytesAndBack) {
    // Integers take the shortest form. Zero has its own code, magnitudes up to 255 take one byte
    // and up to 65535 two, with the sign carried by the type code: -256 is 0E 00 01. Beyond that,
    // zigzag and a varint are used: 65536 becomes 131072, written 80 80 08, and -65536 becomes
    // 131071, written FF FF 07. Negative zero keeps its full float form, since the short code
    // would lose the sign. The nine bools pack to 05 for bits 0 and 2, then 01 for the ninth.
    const std::vector<Wire> rows = {
        {"null", Value{}, "08"},
        {"true", Value(true), "1C"},
        {"false", Value(false), "1B"},
        {"byte zero", Value(std::uint8_t{0}), "22"},
        {"byte", Value(std::uint8_t{7}), "03 07"},
        {"short zero", Value(std::int16_t{0}), "1D"},
        {"short", Value(std::int16_t{-2}), "04 FE FF"},
        {"int 0", Value(0), "1E"},
        {"int 255", Value(255), "0B FF"},
        {"int 256", Value(256), "0D 00 01"},
        {"int 65535", Value(65535), "0D FF FF"},
        {"int -255", Value(-255), "0C FF"},
        {"int -256", Value(-256), "0E 00 01"},
        {"int -65535", Value(-65535), "0E FF FF"},
        {"int 65536", Value(65536), "09 80 80 08"},
        {"int -65536", Value(-65536), "09 FF FF 07"},
        {"int min", Value(-2147483647 - 1), "09 FF FF FF FF 0F"},
        {"long 0", Value(std::int64_t{0}), "1F"},
        {"long 5", Value(std::int64_t{5}), "0F 05"},
        {"long -5", Value(std::int64_t{-5}), "10 05"},
        {"long 300", Value(std::int64_t{300}), "11 2C 01"},
        {"long -300", Value(std::int64_t{-300}), "12 2C 01"},
        {"long -65536", Value(std::int64_t{-65536}), "0A FF FF 07"},
        {"long max", Value(std::int64_t{0x7FFFFFFFFFFFFFFF}), "0A FE FF FF FF FF FF FF FF FF 01"},
        {"float +0", Value(0.0f), "20"},
        {"float -0", Value(-0.0f), "05 00 00 00 80"},
        {"float 1", Value(1.0f), "05 00 00 80 3F"},
        {"double +0", Value(0.0), "21"},
        {"double -0", Value(-0.0), "06 00 00 00 00 00 00 00 80"},
        {"string", Value("ab"), "07 02 61 62"},
        {"empty string", Value(""), "07 00"},
        {"bytes", Value(Bytes{1, 2}), "43 02 01 02"},
        {"bool[] packs bits lsb first", Value(std::vector<bool>{1, 0, 1, 0, 0, 0, 0, 0, 1}),
         "42 09 05 01"},
        {"int16[]", Value(std::vector<std::int16_t>{1, -1}), "44 02 01 00 FF FF"},
        {"int32[] zigzag", Value(std::vector<std::int32_t>{1, -1}), "49 02 02 01"},
        {"int64[] zigzag", Value(std::vector<std::int64_t>{-2}), "4A 01 03"},
        {"float[]", Value(std::vector<float>{1.0f}), "45 01 00 00 80 3F"},
        {"double[] empty", Value(std::vector<double>{}), "46 00"},
        {"string[]", Value(std::vector<std::string>{"a", ""}), "47 02 01 61 00"},
        {"object[]", Value(ObjectArray{{Value(1), Value{}}}), "17 02 0B 01 08"},
        {"jagged[]", Value(JaggedArray{{Value(std::vector<std::int32_t>{})}}), "40 01 49 00"},
        {"slim custom", Value(CustomValue{5, {0xAB}}), "85 01 AB"},
        {"custom code 99 is slim", Value(CustomValue{99, {}}), "E3 00"},
        {"custom code 120", Value(CustomValue{120, {0xAB}}), "13 78 01 AB"},
        {"dictionary in key order", Value(ParameterMap{{2, Value(true)}, {1, Value("x")}}),
         "14 03 00 02 01 07 01 78 02 1C"},
        {"generic string/int", Value(GenericDictionary{{7, 9}, {{Value("a"), Value(5)}}}),
         "14 07 09 01 01 61 0A"},
        {"generic any/any", Value(GenericDictionary{{0, 0}, {{Value(std::uint8_t{7}), Value{}}}}),
         "14 00 00 01 03 07 08"},
        {"generic nested dictionary",
         Value(GenericDictionary{{7, 20, 3, 0}, {{Value("a"), Value(ParameterMap{{5, Value{}}})}}}),
         "14 07 14 03 00 01 01 61 01 05 08"},
        {"generic nested generic",
         Value(GenericDictionary{
             {7, 20, 7, 7},
             {{Value("a"), Value(GenericDictionary{{7, 7}, {{Value("b"), Value("c")}}})}}}),
         "14 07 14 07 07 01 01 61 01 01 62 01 63"},
        {"generic rank-2 array value",
         Value(GenericDictionary{
             {7, 64, 71},
             {{Value("a"), Value(JaggedArray{{Value(std::vector<std::string>{"b"})}})}}}),
         "14 07 40 47 01 01 61 01 47 01 01 62"},
        {"generic typed hashtable value",
         Value(GenericDictionary{{10, 21}, {{Value(std::int64_t{1}), Value(make_hashtable())}}}),
         "14 0A 15 01 02 00"},
        {"hashtable", Value(table_of({{Value(1), Value("a")}})), "15 01 0B 01 07 01 61"},
        {"hashtable keys in byte order",
         Value(table_of({{Value(2), Value(2)}, {Value("b"), Value(1)}})),
         "15 02 07 01 62 0B 01 0B 02 0B 02"},
        {"event", Value(EventMessage{3, {{1, Value{}}}}), "1A 03 01 01 08"},
        {"operation request", Value(OperationRequestMessage{230, {}}), "18 E6 00"},
        {"operation response", Value(OperationResponseMessage{1, -2, "x", {}}),
         "19 01 FE FF 07 01 78 00"},
        {"dictionary[]", Value(std::vector<ParameterMap>{{{1, Value(true)}}}),
         "54 03 00 01 01 01 1C"},
        {"generic dictionary[]",
         Value(std::vector<GenericDictionary>{{{7, 0}, {{Value("a"), Value{}}}}}),
         "54 07 00 01 01 01 61 08"},
        {"hashtable[]", Value(std::vector<HashtablePtr>{make_hashtable()}), "55 01 00"},
        {"custom[]", Value(std::vector<CustomValue>{{7, {0xAB}}, {7, {}}}), "53 02 07 01 AB 00"},
    };
    for (const auto& row : rows) {
        // A new buffer for each row keeps one row's bytes out of the next comparison.
        Bytes out;
        ASSERT_TRUE(v18::encode_value(out, row.value, 0)) << row.name;
        // Bytes are compared before decoding, since a matching mistake in encoder and decoder
        // would still round-trip. This also fixes hashtable order: the key "b" encodes as 07 01 62
        // and so comes before the key 2, encoded as 0B 02, whatever order the table iterates in.
        EXPECT_EQ(to_hex(out), to_hex(hex(row.bytes))) << row.name;
        auto back = decode_all(out);
        ASSERT_TRUE(back) << row.name << ": " << back.error().message;
        // Decoding builds a new hashtable, so this equality has to compare the contents of tables
        // and not their pointers.
        EXPECT_EQ(*back, row.value) << row.name;
    }
}

// Forms that only the decoder meets: widened compact forms, lenient bytes,
// descriptors, dropped null keys, last-one-wins keys.
TEST(GpBinaryV18Values, DecodeWireOnlyForms) {
    // The decoder takes more than the encoder writes. 09 82 80 00 pads the varint 2 with empty
    // groups and still gives 1 after zigzag. 0D is unsigned, so 40 9C is 40000 and not a negative
    // short. A slim custom code is the type byte minus 0x80, making E4 code 100. In 42 03 FF just
    // the low three bits count. A null hashtable key is dropped, but its value is still read and
    // the entry still counts toward the 02.
    const std::vector<Wire> rows = {
        {"int from u16", Value(40000), "0D 40 9C"},
        {"long from negative byte", Value(std::int64_t{-5}), "10 05"},
        {"any non-zero bool byte", Value(true), "02 05"},
        {"zero bool byte", Value(false), "02 00"},
        {"slim custom E4 is code 100", Value(CustomValue{100, {0xAB}}), "E4 01 AB"},
        {"five-byte varuint32", Value(-2147483647 - 1), "09 FF FF FF FF 0F"},
        {"non-minimal varuint32", Value(1), "09 82 80 00"},
        {"ten-byte varuint64", Value(std::int64_t{-0x7FFFFFFFFFFFFFFF - 1}),
         "0A FF FF FF FF FF FF FF FF FF 01"},
        {"byte-keyed dictionary key is a raw byte", Value(ParameterMap{{7, Value{}}}),
         "14 03 00 01 07 08"},
        {"dictionary repeated key keeps the last", Value(ParameterMap{{7, Value(2)}}),
         "14 03 00 02 07 0B 01 07 0B 02"},
        {"bool[] ignores unused high bits", Value(std::vector<bool>{1, 1, 1}), "42 03 FF"},
        {"hashtable drops null keys", Value(table_of({{Value(1), Value(2)}})),
         "15 02 08 0B 01 0B 01 0B 02"},
        {"hashtable repeated key keeps the last", Value(table_of({{Value(1), Value(2)}})),
         "15 02 0B 01 0B 01 0B 01 0B 02"},
        {"empty custom[] still has a code", Value(std::vector<CustomValue>{}), "53 00 07"},
        {"empty dictionary[]", Value(std::vector<ParameterMap>{}), "54 03 00 00"},
        {"parameters repeated key keeps the last",
         Value(OperationRequestMessage{5, {{1, Value(2)}}}), "18 05 02 01 0B 01 01 0B 02"},
        {"response empty debug reads back absent",
         Value(OperationResponseMessage{1, 0, std::nullopt, {}}), "19 01 00 00 08 00"},
        {"typed keys decode to their alternative",
         Value(GenericDictionary{{4, 0}, {{Value(std::int16_t{-2}), Value(true)}}}),
         "14 04 00 01 FE FF 1C"},
    };
    for (const auto& row : rows) {
        // No encoding back here: several rows would come out as different, shorter bytes, and an
        // empty custom[] can't be encoded at all.
        auto decoded = decode_all(hex(row.bytes));
        ASSERT_TRUE(decoded) << row.name << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, row.value) << row.name;
    }
}

// The bytes also serve as the row's label when a check fails.
struct DecodeFailure {
    const char* bytes;
    ErrorCode code;
    const char* message;
};

TEST(GpBinaryV18Values, MalformedInputGivesItsError) {
    // A fifth varuint32 byte has room for four bits after 28, so 0F is its largest value, 10
    // overflows, and 80 asks for a sixth byte. For varuint64 the tenth byte may hold one bit, so
    // 02 overflows. The length 80 80 02 is 32768 and is refused before the missing text is
    // noticed. E5 is the first byte past the slim custom range. FF FF FF FF 0F is a count of
    // 4294967295, which has to end in a truncation error and not in a huge allocation.
    const std::vector<DecodeFailure> rows = {
        {"", ErrorCode::Truncated, "read_u8 truncated"},
        {"00", ErrorCode::UnknownType, "unsupported GpBinaryV18 type code"},
        {"16", ErrorCode::UnknownType, "unsupported GpBinaryV18 type code"},
        {"41", ErrorCode::UnknownType, "unsupported GpBinaryV18 type code"},
        {"E5", ErrorCode::UnknownType, "unsupported GpBinaryV18 type code"},
        {"04 01", ErrorCode::Truncated, "read_span truncated"},
        {"07 05 61", ErrorCode::Truncated, "read_span truncated"},
        {"07 80 80 02", ErrorCode::Invalid, "string UTF-8 length exceeds 32767"},
        {"09 FF FF FF FF 10", ErrorCode::Invalid, "varuint32 overflow"},
        {"09 FF FF FF FF 80", ErrorCode::Invalid, "varuint32 too long"},
        {"09 FF FF", ErrorCode::Truncated, "read_u8 truncated"},
        {"0A FF FF FF FF FF FF FF FF FF 02", ErrorCode::Invalid, "varuint64 overflow"},
        {"0A FF FF FF FF FF FF FF FF FF 80", ErrorCode::Invalid, "varuint64 too long"},
        {"14 02 00", ErrorCode::UnknownType, "invalid dictionary key type descriptor"},
        {"14 08 00", ErrorCode::UnknownType, "invalid dictionary key type descriptor"},
        {"14 03 08", ErrorCode::UnknownType, "invalid dictionary value type descriptor"},
        {"14 03 40 40 08", ErrorCode::UnknownType, "invalid dictionary array type descriptor"},
        {"14 03 00 01", ErrorCode::Truncated, "read_u8 truncated"},
        {"19 01 00 00 0B 00", ErrorCode::Invalid, "expected typed string-or-null"},
        {"18 01 02 01 08", ErrorCode::Truncated, "read_u8 truncated"},
        // Counts far beyond the input fail on the first missing byte.
        {"17 FF FF FF FF 0F", ErrorCode::Truncated, "read_u8 truncated"},
        {"43 FF FF FF FF 0F", ErrorCode::Truncated, "read_span truncated"},
        {"44 FF FF FF FF 0F", ErrorCode::Truncated, "read_span truncated"},
        {"42 FF FF FF FF 0F", ErrorCode::Truncated, "read_span truncated"},
        {"15 FF FF FF FF 0F 08", ErrorCode::Truncated, "read_u8 truncated"},
        {"53 FF FF FF FF 0F 01", ErrorCode::Truncated, "read_u8 truncated"},
        {"54 03 00 FF FF FF FF 0F", ErrorCode::Truncated, "read_u8 truncated"},
    };
    for (const auto& row : rows) {
        auto decoded = decode_all(hex(row.bytes));
        ASSERT_FALSE(decoded) << row.bytes;
        // Code and message are both checked, because many rows share a code and the message tells
        // which check refused the input.
        EXPECT_EQ(decoded.error().code, row.code) << row.bytes;
        EXPECT_EQ(decoded.error().message, row.message) << row.bytes;
    }
}

// Counterpart of DecodeFailure for the encoder; it needs a name because the value has no short
// text to print.
struct EncodeFailure {
    const char* name;
    Value value;
    ErrorCode code;
    const char* message;
};

TEST(GpBinaryV18Values, UnencodableValuesGiveTheirError) {
    ParameterMap full;
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end. The result uses all 256 byte keys, one more than a one-byte count can express.
    for (int key = 0; key < 256; ++key) {
        full[static_cast<std::uint8_t>(key)] = Value{};
    }
    // Generic dictionaries carry their type descriptor as raw bytes: 7 is a string key, 20 a
    // dictionary value followed by its own key and value types, and 71 a string[]. The header is
    // checked even with no entries, as the {7, 0, 0} and {8, 0} rows show. Typed keys and values
    // are written without a type code, so a payload of another type must be refused. A
    // ParameterMap fits just the header 3, 0. Empty generic dictionary and custom arrays fail
    // because they have no element to supply the shared header or code.
    const std::vector<EncodeFailure> rows = {
        {"string too long", Value(std::string(32768, 'a')), ErrorCode::Invalid,
         "string UTF-8 length exceeds 32767"},
        {"string[] element too long", Value(std::vector<std::string>{std::string(32768, 'a')}),
         ErrorCode::Invalid, "string UTF-8 length exceeds 32767"},
        {"generic without header", Value(GenericDictionary{}), ErrorCode::Invalid,
         "generic dictionary missing header"},
        {"header trailing bytes", Value(GenericDictionary{{7, 0, 0}, {}}), ErrorCode::Invalid,
         "dictionary header has trailing bytes"},
        {"header bad key", Value(GenericDictionary{{8, 0}, {}}), ErrorCode::UnknownType,
         "invalid dictionary key type descriptor"},
        {"typed int value",
         Value(GenericDictionary{{7, 9}, {{Value("a"), Value(std::int64_t{1})}}}),
         ErrorCode::Invalid, "expected int payload"},
        {"typed bool key", Value(GenericDictionary{{2, 0}, {{Value(1), Value{}}}}),
         ErrorCode::Invalid, "expected bool payload"},
        {"typed string key", Value(GenericDictionary{{7, 0}, {{Value{}, Value{}}}}),
         ErrorCode::Invalid, "expected string payload"},
        {"typed hashtable value", Value(GenericDictionary{{7, 21}, {{Value("a"), Value(1)}}}),
         ErrorCode::Invalid, "expected hashtable payload"},
        {"typed dictionary value",
         Value(GenericDictionary{{7, 20, 3, 0}, {{Value("a"), Value(1)}}}), ErrorCode::Invalid,
         "expected dictionary payload"},
        {"convenience dictionary under other header",
         Value(GenericDictionary{{7, 20, 7, 0}, {{Value("a"), Value(ParameterMap{})}}}),
         ErrorCode::Invalid, "convenience Dictionary only supports Dictionary<byte,object>"},
        {"nested generic header mismatch",
         Value(GenericDictionary{{7, 20, 7, 0},
                                 {{Value("a"), Value(GenericDictionary{{7, 7}, {}})}}}),
         ErrorCode::Invalid, "generic dictionary header mismatch"},
        {"typed string[] value", Value(GenericDictionary{{7, 71}, {{Value("a"), Value(1)}}}),
         ErrorCode::Invalid, "expected string[] payload"},
        {"typed Hashtable[] value", Value(GenericDictionary{{7, 85}, {{Value("a"), Value(1)}}}),
         ErrorCode::Invalid, "expected Hashtable[] payload"},
        {"typed jagged value",
         Value(GenericDictionary{{7, 64, 71}, {{Value("a"), Value(ObjectArray{})}}}),
         ErrorCode::Invalid, "expected jagged array payload"},
        {"null hashtable", Value(HashtablePtr{}), ErrorCode::Invalid, "null hashtable pointer"},
        {"null hashtable in array", Value(std::vector<HashtablePtr>{HashtablePtr{}}),
         ErrorCode::Invalid, "null hashtable pointer"},
        {"empty generic dictionary[]", Value(std::vector<GenericDictionary>{}), ErrorCode::Invalid,
         "cannot encode empty exact dictionary array without header"},
        {"generic dictionary[] first without header", Value(std::vector<GenericDictionary>{{}}),
         ErrorCode::Invalid, "generic dictionary array element missing header"},
        {"generic dictionary[] mismatched",
         Value(std::vector<GenericDictionary>{{{7, 0}, {}}, {{9, 0}, {}}}), ErrorCode::Invalid,
         "dictionary array elements have mismatched headers"},
        {"empty custom[]", Value(std::vector<CustomValue>{}), ErrorCode::Invalid,
         "cannot encode empty custom type array without custom code"},
        {"mixed custom[]", Value(std::vector<CustomValue>{{1, {}}, {2, {}}}), ErrorCode::Invalid,
         "custom type array contains mixed custom codes"},
        {"256 parameters", Value(EventMessage{1, full}), ErrorCode::Invalid,
         "parameter count exceeds 255"},
        {"33 levels", nested(33), ErrorCode::DepthLimit, "GpBinaryV18 encode depth limit exceeded"},
    };
    for (const auto& row : rows) {
        // What a failed encode leaves in this buffer is not checked, so callers can't rely on
        // these tests for its content.
        Bytes out;
        auto written = v18::encode_value(out, row.value, 0);
        // Must stop the test on an unexpected success, since a successful result has no error to
        // read below.
        ASSERT_FALSE(written) << row.name;
        EXPECT_EQ(written.error().code, row.code) << row.name;
        EXPECT_EQ(written.error().message, row.message) << row.name;
    }
}

// Both sides must agree on the limit, or the encoder could write values that the decoder refuses.
TEST(GpBinaryV18Values, DepthLimitIsTheSameOnBothSides) {
    Bytes deepest;
    // Puts the scalar at depth 32, the last level allowed.
    ASSERT_TRUE(v18::encode_value(deepest, nested(32), 0));
    auto back = decode_all(deepest);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, nested(32));

    Bytes too_deep;
    // Written by hand because the encoder refuses this depth. Each 17 01 opens an object array of
    // one element, so after 33 of them the closing null, 08, would sit at depth 33.
    for (int i = 0; i < 33; ++i) {
        too_deep.insert(too_deep.end(), {0x17, 0x01});
    }
    too_deep.push_back(0x08);
    auto refused = decode_all(too_deep);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::DepthLimit);
    EXPECT_EQ(refused.error().message, "GpBinaryV18 decode depth limit exceeded");

    // Descriptor nesting is bounded too, so a header of endless nested
    // dictionaries cannot exhaust the stack.
    Bytes deep_header = {0x14};
    // Each 07 14 says string key, dictionary value, and that value's descriptor starts with the
    // next pair. The nesting happens inside the header, before any entry is read, so the limit on
    // values alone would not stop it.
    for (int i = 0; i < 100000; ++i) {
        deep_header.insert(deep_header.end(), {0x07, 0x14});
    }
    auto header_refused = decode_all(deep_header);
    ASSERT_FALSE(header_refused);
    // Just the code is checked, leaving the wording of the descriptor's depth error free.
    EXPECT_EQ(header_refused.error().code, ErrorCode::DepthLimit);
}

TEST(GpBinaryV18Values, StringLengthLimitIsInclusive) {
    // One character below the 32768 that the failure table expects to be refused, so together they
    // fix the boundary exactly.
    const Value longest(std::string(32767, 'z'));
    Bytes out;
    ASSERT_TRUE(v18::encode_value(out, longest, 0));
    auto back = decode_all(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, longest);
}

// Encoding must depend on a table's contents alone. Without sorted keys, the insertion order and
// bucket layout would leak into the bytes.
TEST(GpBinaryV18Values, EqualHashtablesEncodeIdentically) {
    auto forward = make_hashtable();
    auto backward = make_hashtable();
    std::vector<std::pair<Value, Value>> entries;
    for (int i = 0; i < 40; ++i) {  // more than fit the encoder's inline key slots
        // Mixes key types: multiples of 3 get strings such as "k0" and "k3", the rest get integers
        // such as 977 and 1954. All 40 keys are distinct, so filling the second table in reverse
        // can't change which value a key ends up with.
        entries.emplace_back(i % 3 ? Value(i * 977) : Value("k" + std::to_string(i)), Value(i));
    }
    for (const auto& [key, value] : entries) {
        (*forward)[key] = value;
    }
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        (*backward)[it->first] = it->second;
    }
    backward->rehash(1024);  // a different bucket layout and iteration order
    Bytes a;
    Bytes b;
    ASSERT_TRUE(v18::encode_value(a, Value(forward), 0));
    ASSERT_TRUE(v18::encode_value(b, Value(backward), 0));
    // The two buffers are compared directly. Decoding them would hide a difference in order, since
    // equal tables compare equal however their entries were written.
    EXPECT_EQ(a, b);
}

TEST(GpBinaryV18Values, PreSerializedBytesAreWrittenVerbatim) {
    // Holds a complete value including its type code: 14 03 00 01 01 07 01 78. It has to be
    // complete, because an object array expects each element to begin with a type code.
    Bytes inner;
    ASSERT_TRUE(v18::encode_value(inner, Value(ParameterMap{{1, Value("x")}}), 0));
    Bytes out;
    ASSERT_TRUE(
        v18::encode_value(out, Value(ObjectArray{{Value(PreSerialized{inner}), Value(2)}}), 0));
    auto back = decode_all(out);
    ASSERT_TRUE(back);
    // The decoder can't tell that the first element was encoded beforehand, so it comes back as a
    // plain ParameterMap and not as PreSerialized. The 2 behind it shows that the copied bytes end
    // exactly where the next element starts; an added length or type code would break this.
    EXPECT_EQ(*back, Value(ObjectArray{{Value(ParameterMap{{1, Value("x")}}), Value(2)}}));
}

TEST(GpBinaryV18Values, GeneratedValuesRoundTrip) {
    const std::uint32_t seed = tarko::test::test_seed("value generator", 20261214);
    testing::ValueGenerator generator(seed);
    for (int i = 0; i < 3000; ++i) {
        const Value value = generator.any(i % 100 == 0 ? 32 : 5);
        Bytes out;
        auto written = v18::encode_value(out, value, 0);
        ASSERT_TRUE(written) << "value " << i << ": " << written.error().message;
        auto back = decode_all(out);
        ASSERT_TRUE(back) << "value " << i << ": " << back.error().message;
        ASSERT_EQ(*back, value) << "value " << i << " of type " << type_name(value.index());

        // Every strict prefix is refused cleanly.
        for (std::size_t cut = 0; cut < out.size(); cut += 1 + out.size() / 16) {
            ValueReader reader(std::span<const std::uint8_t>(out).first(cut));
            EXPECT_FALSE(v18::decode_value(reader, 0)) << "value " << i << " cut at " << cut;
        }
    }
}

}  // namespace
}  // namespace tarko::ser
