#include "ser/gp_binary_v16.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "ser/gp_binary_v18.hpp"
#include "tests/ser/codec_value_generator.hpp"
#include "tests/ser/hex.hpp"
#include "tests/ser/value_generator.hpp"
#include "tests/test_seed.hpp"

namespace tarko::ser {
namespace {

using testing::hex;
using testing::to_hex;

// Protocol objects are costly to make (each sets up its own crypto state), so
// the value tests share one.
const GpBinaryV16& v16() {
    // Built on the first call and const from then on, so the value tests can't change it for one
    // another. The key exchange test makes its own objects because it has to change their state.
    static const GpBinaryV16 protocol;
    return protocol;
}

const GpBinaryV18& v18() {
    static const GpBinaryV18 protocol;
    return protocol;
}

// The encoder appends to a buffer and reports a status. This folds the two into one result, so
// bytes written before a failure are dropped along with the buffer.
Result<Bytes> encode_value(const Value& value) {
    Bytes out;
    if (auto status = v16().encode_value(out, value, 0); !status) {
        return std::move(status).error();
    }
    return out;
}

// Stricter than the protocol's own decoder: a value that decodes but leaves input behind counts as
// a failure. Without this check a decoder that stopped too early could still pass the comparisons.
Result<Value> decode_value(const Bytes& bytes) {
    ValueReader reader(bytes);
    auto value = v16().decode_value(reader, 0);
    if (value && !reader.at_end()) {
        return Error(ErrorCode::Invalid, "test: bytes left after the value");
    }
    return value;
}

// The header holds the key code and then the value code, so {'s', 'i'} means string keys and int32
// values. A 0 leaves that side untyped, and each item then carries its own code.
GenericDictionary generic(Bytes header, std::vector<std::pair<Value, Value>> entries) {
    return GenericDictionary{std::move(header), std::move(entries)};
}

// Takes the entries by value so that keys and values can be moved into the table rather than
// copied.
HashtablePtr table_of(std::vector<std::pair<Value, Value>> entries) {
    auto table = make_hashtable();
    for (auto& [key, value] : entries) {
        table->emplace(std::move(key), std::move(value));
    }
    return table;
}

// `depth` object arrays around a null.
Value nested_object_arrays(int depth) {
    // Starts as null, and each pass wraps the previous result in a one-item array. Depth 0 returns
    // the bare null; depth 2 returns an array holding an array holding null.
    Value value;
    for (int i = 0; i < depth; ++i) {
        value = ObjectArray{{std::move(value)}};
    }
    return value;
}

// One expected pairing of a value and its wire form. The bytes are hex text, parsed by hex() when
// the row runs; the encode test and the decode test read the row in opposite directions.
struct ValueBytes {
    const char* name;
    Value value;
    const char* bytes;
};

TEST(GpBinaryV16ValueTest, EncodesEveryCarriedAlternative) {
    // Numbers are big-endian and counts take two bytes, except for the four-byte length of a byte
    // array. Traced for the typed generic dictionary: 44, header 73 69, count 00 01, key 00 01 61
    // without a type code, value 00 00 00 01 without one either. The plain dictionary has value
    // code 00, so its value keeps its own code: 6F 01.
    const ValueBytes rows[] = {
        {"null", Value(), "2A"},
        {"bool", Value(false), "6F 00"},
        {"byte", Value(std::uint8_t{7}), "62 07"},
        {"int16", Value(std::int16_t{-2}), "6B FF FE"},
        {"int32", Value(5), "69 00 00 00 05"},
        {"int32 zero has no short form", Value(0), "69 00 00 00 00"},
        {"int64", Value(std::int64_t{0x0102030405060708}), "6C 01 02 03 04 05 06 07 08"},
        {"float", Value(1.0f), "66 3F 80 00 00"},
        {"double", Value(-2.0), "64 C0 00 00 00 00 00 00 00"},
        {"string", Value("ab"), "73 00 02 61 62"},
        {"bytes", Value(Bytes{0xAB}), "78 00 00 00 01 AB"},
        {"bool[]", Value(std::vector<bool>{true, false}), "79 00 02 6F 01 00"},
        {"int16[]", Value(std::vector<std::int16_t>{1}), "79 00 01 6B 00 01"},
        {"int32[]", Value(std::vector<std::int32_t>{-1}), "79 00 01 69 FF FF FF FF"},
        {"int64[]", Value(std::vector<std::int64_t>{}), "79 00 00 6C"},
        {"float[]", Value(std::vector<float>{1.0f}), "79 00 01 66 3F 80 00 00"},
        {"double[]", Value(std::vector<double>{1.0}), "79 00 01 64 3F F0 00 00 00 00 00 00"},
        {"string[]", Value(std::vector<std::string>{"a", ""}), "61 00 02 00 01 61 00 00"},
        {"object[]", Value(ObjectArray{{Value(), Value(std::uint8_t{1})}}), "7A 00 02 2A 62 01"},
        {"dictionary", Value(ParameterMap{{1, Value(true)}}), "44 62 00 00 01 01 6F 01"},
        {"typed generic dictionary", Value(generic({'s', 'i'}, {{Value("a"), Value(1)}})),
         "44 73 69 00 01 00 01 61 00 00 00 01"},
        {"any/any generic dictionary",
         Value(generic({0, '*'}, {{Value(std::uint8_t{7}), Value()}})), "44 00 2A 00 01 62 07 2A"},
        {"hashtable", Value(table_of({{Value("k"), Value(1)}})),
         "68 00 01 73 00 01 6B 69 00 00 00 01"},
        {"empty hashtable pointer", Value(HashtablePtr()), "68 00 00"},
        {"custom", Value(CustomValue{5, {0xAB}}), "63 05 00 01 AB"},
        {"pre-serialised bytes go out verbatim", Value(PreSerialized{{0x69, 0, 0, 0, 5}}),
         "69 00 00 00 05"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = encode_value(row.value);
        // Must be an ASSERT, since the next line reads the value. A failure here ends the whole
        // test, so later rows don't run.
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        // Both sides pass through to_hex, so spacing in the table doesn't matter and a mismatch
        // prints as readable hex.
        EXPECT_EQ(to_hex(bytes.value()), to_hex(hex(row.bytes)));
    }
}

TEST(GpBinaryV16ValueTest, DecodesWhatOnlyTheReaderAccepts) {
    // Duplicate keys are settled differently by container. The dictionary reads 01 62 01 and then
    // 01 62 02 and ends with key 1 holding 2. The hashtable reads key 1 with 0A and again with 0B
    // and keeps 10. Bytes under code 79 become an object array of single bytes, whereas a real
    // byte array uses code 78.
    const ValueBytes rows[] = {
        {"type byte 0 is null", Value(), "00"},
        {"y of bytes is an object array",
         Value(ObjectArray{{Value(std::uint8_t{1}), Value(std::uint8_t{2})}}), "79 00 02 62 01 02"},
        {"y of any is an object array", Value(ObjectArray{{Value(std::uint8_t{5})}}),
         "79 00 01 2A 62 05"},
        {"y of strings", Value(std::vector<std::string>{"a"}), "79 00 01 73 00 01 61"},
        {"n is an int32 array", Value(std::vector<std::int32_t>{7}), "6E 00 01 00 00 00 07"},
        {"dictionary keeps the last value of a key",
         Value(ParameterMap{{1, Value(std::uint8_t{2})}}), "44 62 2A 00 02 01 62 01 01 62 02"},
        {"hashtable keeps the first value of a key",
         Value(table_of({{Value(std::uint8_t{1}), Value(std::uint8_t{10})}})),
         "68 00 02 62 01 62 0A 62 01 62 0B"},
        {"hashtable keeps a null key", Value(table_of({{Value(), Value(std::uint8_t{1})}})),
         "68 00 01 2A 62 01"},
        {"typed values without codes",
         Value(generic({'b', 's'}, {{Value(std::uint8_t{9}), Value("x")}})),
         "44 62 73 00 01 09 00 01 78"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = decode_value(hex(row.bytes));
        ASSERT_TRUE(value.has_value()) << value.error().message;
        EXPECT_EQ(value.value(), row.value);
    }
}

// Input that must be refused, with the exact error. It holds Bytes rather than hex text because
// some rows are built by code; the value test and the packet test share it.
struct BadBytes {
    const char* name;
    Bytes bytes;
    ErrorCode code;
    const char* message;
};

TEST(GpBinaryV16ValueTest, RejectsMalformedInput) {
    Bytes too_deep;
    // Each pass adds an object array with a count of 1, and the closing '*' is the null inside the
    // last one. The input is complete and well formed apart from its depth, so the depth limit is
    // the one thing that can reject it.
    for (int i = 0; i < 33; ++i) {
        too_deep.insert(too_deep.end(), {'z', 0, 1});
    }
    too_deep.push_back('*');
    // The "huge" rows claim far more items than the input holds and must end in a truncation
    // error. The message shows which read ran dry: an object array fails on the next item's type
    // byte (read_u8), an int array on its data (read_span). In the huge dictionary, key 01 is read
    // and the value's type byte is missing.
    const BadBytes rows[] = {
        {"nothing", {}, ErrorCode::Truncated, "read_u8 truncated"},
        {"unknown code", hex("51"), ErrorCode::UnknownType, "unknown type code"},
        {"bool 2", hex("6F 02"), ErrorCode::Invalid, "boolean not 0/1"},
        {"bool element 2", hex("79 00 01 6F 02"), ErrorCode::Invalid,
         "boolean array element not 0/1"},
        {"unknown element type", hex("79 00 01 51 00"), ErrorCode::UnknownType,
         "unknown type code"},
        {"short string", hex("73 00 05 61"), ErrorCode::Truncated, "read_span truncated"},
        {"short int", hex("69 00 00"), ErrorCode::Truncated, "read_span truncated"},
        {"huge byte array", hex("78 FF FF FF FF 00"), ErrorCode::Truncated, "read_span truncated"},
        {"huge object array", hex("7A FF FF"), ErrorCode::Truncated, "read_u8 truncated"},
        {"huge int array", hex("79 FF FF 6C 00"), ErrorCode::Truncated, "read_span truncated"},
        {"huge hashtable", hex("68 FF FF 2A"), ErrorCode::Truncated, "read_u8 truncated"},
        {"huge dictionary", hex("44 62 00 FF FF 01"), ErrorCode::Truncated, "read_u8 truncated"},
        {"unknown typed value", hex("44 73 51 00 01 00 00 00"), ErrorCode::UnknownType,
         "unknown type code"},
        {"33 levels", too_deep, ErrorCode::DepthLimit, "value depth limit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Calls the protocol directly instead of the decode_value helper, so the error compared
        // below comes from the decoder and can't be the helper's own complaint about leftover
        // bytes.
        ValueReader reader(row.bytes);
        auto value = v16().decode_value(reader, 0);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error(), Error(row.code, row.message));
    }
}

// The encoding counterpart of BadBytes: a value that 1.6 must refuse, with the exact error it must
// give.
struct BadValue {
    const char* name;
    Value value;
    ErrorCode code;
    const char* message;
};

TEST(GpBinaryV16ValueTest, RefusesWhatItCannotCarry) {
    // One more than the largest 16-bit count, 65535, so it is the smallest size that no longer
    // fits a two-byte length.
    constexpr std::size_t kTooMany = 65536;
    std::vector<std::pair<Value, Value>> many_pairs;
    auto big_table = make_hashtable();
    // The keys run from 0 to 65535 without repeats, so the hashtable really reaches the size that
    // must be refused; repeated keys would leave it smaller.
    for (std::size_t i = 0; i < kTooMany; ++i) {
        many_pairs.emplace_back(Value(static_cast<std::int32_t>(i)), Value());
        big_table->emplace(Value(static_cast<std::int32_t>(i)), Value());
    }
    const char* unsupported = "unsupported variant member for GpBinaryV16";
    // The unsupported arrays are empty, so they are refused for their type and not for their
    // content. In "nested unsupported" the first item encodes and the second doesn't, which shows
    // that an inner error reaches the caller. In "value type" an int64 holding 1 is refused under
    // code 'i' although the number would fit: types must match exactly, and nothing is converted.
    const BadValue rows[] = {
        {"jagged[]", Value(JaggedArray{}), ErrorCode::Invalid, unsupported},
        {"event", Value(EventMessage{}), ErrorCode::Invalid, unsupported},
        {"operation_request", Value(OperationRequestMessage{}), ErrorCode::Invalid, unsupported},
        {"operation_response", Value(OperationResponseMessage{}), ErrorCode::Invalid, unsupported},
        {"dictionary[]", Value(std::vector<ParameterMap>{}), ErrorCode::Invalid, unsupported},
        {"generic_dictionary[]", Value(std::vector<GenericDictionary>{}), ErrorCode::Invalid,
         unsupported},
        {"hashtable[]", Value(std::vector<HashtablePtr>{}), ErrorCode::Invalid, unsupported},
        {"custom[]", Value(std::vector<CustomValue>{}), ErrorCode::Invalid, unsupported},
        {"nested unsupported", Value(ObjectArray{{Value(1), Value(JaggedArray{})}}),
         ErrorCode::Invalid, unsupported},
        {"string", Value(std::string(kTooMany, 'a')), ErrorCode::Invalid,
         "string length too large for u16"},
        {"string[] element", Value(std::vector<std::string>{std::string(kTooMany, 'a')}),
         ErrorCode::Invalid, "string length too large for u16"},
        {"string[]", Value(std::vector<std::string>(kTooMany)), ErrorCode::Invalid,
         "string[] count too large for u16"},
        {"bool[]", Value(std::vector<bool>(kTooMany)), ErrorCode::Invalid,
         "generic array count too large for u16"},
        {"double[]", Value(std::vector<double>(kTooMany)), ErrorCode::Invalid,
         "generic array count too large for u16"},
        {"object[]", Value(ObjectArray{std::vector<Value>(kTooMany)}), ErrorCode::Invalid,
         "object[] count too large for u16"},
        {"custom", Value(CustomValue{1, Bytes(kTooMany)}), ErrorCode::Invalid,
         "custom payload length too large for u16"},
        {"generic dictionary", Value(generic({0, 0}, many_pairs)), ErrorCode::Invalid,
         "dictionary count too large for u16"},
        {"hashtable", Value(big_table), ErrorCode::Invalid, "hashtable count too large for u16"},
        {"header of 3 bytes", Value(generic({0, 0, 0}, {})), ErrorCode::Invalid,
         "v16 generic dictionary header must be 2 bytes"},
        {"empty header", Value(generic({}, {})), ErrorCode::Invalid,
         "v16 generic dictionary header must be 2 bytes"},
        {"null key", Value(generic({'s', 0}, {{Value(), Value(1)}})), ErrorCode::Invalid,
         "Cannot serialize null key in typed dictionary"},
        {"key type", Value(generic({'s', 0}, {{Value(1), Value(1)}})), ErrorCode::Invalid,
         "Key type mismatch in typed dictionary"},
        {"null value", Value(generic({0, 'i'}, {{Value(1), Value()}})), ErrorCode::Invalid,
         "Cannot serialize null value in typed dictionary"},
        {"value type", Value(generic({'s', 'i'}, {{Value("a"), Value(std::int64_t{1})}})),
         ErrorCode::Invalid, "Value type mismatch in typed dictionary"},
        {"33 levels", nested_object_arrays(33), ErrorCode::DepthLimit, "value depth limit"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = encode_value(row.value);
        ASSERT_FALSE(bytes.has_value());
        EXPECT_EQ(bytes.error(), Error(row.code, row.message));
    }
}

// Together with the 33-level rows of the two tables above, this pins the limit exactly: 32 arrays
// around a null pass in both directions, and one more fails. The encoded form is 32 times 7A 00 01
// followed by 2A.
TEST(GpBinaryV16ValueTest, ThirtyTwoLevelsAreTheLimitOnBothSides) {
    auto bytes = encode_value(nested_object_arrays(32));
    ASSERT_TRUE(bytes.has_value());
    auto value = decode_value(bytes.value());
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value.value(), nested_object_arrays(32));
}

TEST(GpBinaryV16ValueTest, GeneratedValuesRoundTrip) {
    const std::uint32_t kSeed = tarko::test::test_seed("GpBinaryV16 round trip", 1606);
    testing::CodecValueGenerator generator(kSeed, testing::CodecValueGenerator::Profile::V16);
    for (int i = 0; i < 3000; ++i) {
        const Value value = generator.any(4);
        auto bytes = encode_value(value);
        ASSERT_TRUE(bytes.has_value()) << i << ": " << bytes.error().message;
        auto decoded = decode_value(bytes.value());
        ASSERT_TRUE(decoded.has_value()) << i << ": " << decoded.error().message;
        ASSERT_EQ(decoded.value(), value) << i << ": " << to_hex(bytes.value());
    }
}

// True when `value` holds no alternative that protocol 1.6 lacks, and no
// generic dictionary (whose header bytes mean different things in 1.8).
bool plainly_carried(const Value& value) {
    switch (value.kind()) {
        // False here means "no promise", not "refused": a generic dictionary from 1.8 may or may
        // not encode in 1.6, so the caller demands nothing of it.
        case ValueKind::GenericDictionary:
            return false;
        case ValueKind::ObjectArray:
            for (const auto& item : value.get_if<ObjectArray>()->items) {
                if (!plainly_carried(item)) {
                    return false;
                }
            }
            return true;
        case ValueKind::Dictionary:
            for (const auto& entry : *value.get_if<ParameterMap>()) {
                if (!plainly_carried(entry.value)) {
                    return false;
                }
            }
            return true;
        case ValueKind::Hashtable:
            // A null table pointer counts as carried because the encoder writes it as an empty
            // hashtable, 68 00 00. The check also keeps the loop below from dereferencing null.
            if (!*value.get_if<HashtablePtr>()) {
                return true;
            }
            for (const auto& [key, item] : **value.get_if<HashtablePtr>()) {
                if (!plainly_carried(key) || !plainly_carried(item)) {
                    return false;
                }
            }
            return true;
        // Kinds that aren't walked above are looked up in the 1.6 profile by their variant index,
        // so this helper keeps no list of its own.
        default:
            return testing::CodecValueGenerator::carries(testing::CodecValueGenerator::Profile::V16,
                                                         value.index());
    }
}

// Looks for a generic dictionary at any depth the encoder could reach. It tells the caller whether
// a refusal may carry one of the generic dictionary errors instead of the plain "unsupported"
// message. Unlike plainly_carried it also looks inside jagged arrays and messages.
bool holds_generic_dictionary(const Value& value) {
    if (value.is<GenericDictionary>() || value.is<std::vector<GenericDictionary>>()) {
        return true;
    }
    // Object arrays and jagged arrays both hold a list of values, so a pointer to whichever is
    // present lets one loop serve both. It stays null for other kinds, and the search goes on
    // below.
    const std::vector<Value>* items = nullptr;
    if (const auto* objects = value.get_if<ObjectArray>()) {
        items = &objects->items;
    } else if (const auto* jagged = value.get_if<JaggedArray>()) {
        items = &jagged->items;
    }
    if (items) {
        for (const auto& item : *items) {
            if (holds_generic_dictionary(item)) {
                return true;
            }
        }
        return false;
    }
    // Same idea for maps: a plain dictionary or the parameters of an event, request or response
    // end up behind one pointer.
    const ParameterMap* map = value.get_if<ParameterMap>();
    if (const auto* event = value.get_if<EventMessage>()) {
        map = &event->parameters;
    } else if (const auto* request = value.get_if<OperationRequestMessage>()) {
        map = &request->parameters;
    } else if (const auto* response = value.get_if<OperationResponseMessage>()) {
        map = &response->parameters;
    }
    if (map) {
        for (const auto& entry : *map) {
            if (holds_generic_dictionary(entry.value)) {
                return true;
            }
        }
        return false;
    }
    // Two checks are needed: the first says the value is a hashtable, the second that its pointer
    // isn't null.
    if (const auto* table = value.get_if<HashtablePtr>(); table && *table) {
        for (const auto& [key, item] : **table) {
            if (holds_generic_dictionary(key) || holds_generic_dictionary(item)) {
                return true;
            }
        }
    }
    // Arrays of dictionaries or hashtables are refused before their content.
    return false;
}

TEST(GpBinaryV16ValueTest, ValuesFromProtocol18AreCarriedOrClearlyRefused) {
    // A 1.8 client's dictionary with compact numbers, passed on to a 1.6 client.
    const Bytes v18_bytes = hex("14 03 00 02 01 0B 05 02 07 01 78");
    ValueReader reader(v18_bytes);
    auto value = v18().decode_value(reader, 0);
    ASSERT_TRUE(value.has_value());
    auto to_v16 = encode_value(value.value());
    ASSERT_TRUE(to_v16.has_value());
    EXPECT_EQ(to_hex(to_v16.value()),
              to_hex(hex("44 62 00 00 02 01 69 00 00 00 05 02 73 00 01 78")));

    const Bytes jagged = hex("40 01 1E");
    ValueReader jagged_reader(jagged);
    auto jagged_value = v18().decode_value(jagged_reader, 0);
    ASSERT_TRUE(jagged_value.has_value());
    auto refused = encode_value(jagged_value.value());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              Error(ErrorCode::Invalid, "unsupported variant member for GpBinaryV16"));

    const std::uint32_t kSeed = tarko::test::test_seed("protocol 1.8 to 1.6", 1618);
    testing::ValueGenerator generator(kSeed);
    int carried = 0;
    int refused_count = 0;
    for (int i = 0; i < 3000; ++i) {
        Bytes wire;
        ASSERT_TRUE(v18().encode_value(wire, generator.any(3), 0));
        ValueReader wire_reader(wire);
        auto from_v18 = v18().decode_value(wire_reader, 0);
        ASSERT_TRUE(from_v18.has_value());
        auto bytes = encode_value(from_v18.value());
        if (plainly_carried(from_v18.value())) {
            ASSERT_TRUE(bytes.has_value()) << i << ": " << bytes.error().message;
        }
        if (bytes.has_value()) {
            ++carried;
            auto back = decode_value(bytes.value());
            ASSERT_TRUE(back.has_value()) << i << ": " << back.error().message;
            EXPECT_EQ(back.value(), from_v18.value()) << i;
            continue;
        }
        ++refused_count;
        EXPECT_EQ(bytes.error().code, ErrorCode::Invalid);
        if (!holds_generic_dictionary(from_v18.value())) {
            EXPECT_EQ(bytes.error().message, "unsupported variant member for GpBinaryV16") << i;
        }
    }
    EXPECT_GT(carried, 0);
    EXPECT_GT(refused_count, 0);
}

// ---- messages ----------------------------------------------------------

OperationRequestMessage request(std::uint8_t code, ParameterMap parameters) {
    return OperationRequestMessage{code, std::move(parameters)};
}

// The debug text is optional because the wire tells absent from empty: no text is written as 2A,
// an empty one as 73 00 00.
OperationResponseMessage response(std::uint8_t code, std::int16_t return_code,
                                  std::optional<std::string> debug, ParameterMap parameters = {}) {
    return OperationResponseMessage{code, return_code, std::move(debug), std::move(parameters)};
}

// Fields not set here keep their defaults, and the expected init packet includes them, so changing
// a default in InitMessage can break that row.
InitMessage init_for(std::string app_id) {
    InitMessage init;
    init.protocol_minor = 6;
    init.app_id = std::move(app_id);
    return init;
}

// One packet in both forms; the test encodes the envelope and decodes the bytes, so each row must
// hold in both directions.
struct MessageBytes {
    const char* name;
    MessageEnvelope envelope;
    const char* bytes;
};

TEST(GpBinaryV16MessageTest, EncodesAndDecodesEveryKind) {
    InternalOperationRequest ping;
    ping.operation_code = 1;
    ping.parameters[1] = Value(7);
    InternalOperationResponse pong;
    pong.operation_code = 1;
    pong.debug_message = "";
    // Traced for the operation request: F3 magic, 02 kind, E6 is code 230, 00 01 is the parameter
    // count, E0 is key 224, and the value follows with its type code. In the operation response,
    // 07 is the code, FF FE is the return code -2, 73 00 01 78 the debug text "x", and 00 00 an
    // empty parameter list. The internal kinds 06 and 07 use the same layouts.
    const MessageBytes rows[] = {
        {"init",
         {init_for("abc")},
         "F3 00 01 06 1E 41 06 08 00 61 62 63"},  // zero-filled to 39 payload bytes
        {"init response", {InitResponseMessage{}}, "F3 01"},
        {"operation request",
         {request(230, {{224, Value("app")}})},
         "F3 02 E6 00 01 E0 73 00 03 61 70 70"},
        {"operation response", {response(7, -2, "x")}, "F3 03 07 FF FE 73 00 01 78 00 00"},
        {"empty debug message stays present",
         {response(7, 0, "")},
         "F3 03 07 00 00 73 00 00 00 00"},
        {"absent debug message",
         {response(7, 0, std::nullopt, {{1, Value(true)}})},
         "F3 03 07 00 00 2A 00 01 01 6F 01"},
        {"event", {EventMessage{100, {{245, Value(std::uint8_t{1})}}}}, "F3 04 64 00 01 F5 62 01"},
        {"disconnect", {DisconnectMessage{-1, "bye", {}}}, "F3 05 FF FF 73 00 03 62 79 65 00 00"},
        {"internal operation request", {ping}, "F3 06 01 00 01 01 69 00 00 00 07"},
        {"internal operation response", {pong}, "F3 07 01 00 00 73 00 00 00 00"},
        {"message", {PayloadMessage{Value(5)}}, "F3 08 69 00 00 00 05"},
        {"raw", {RawMessage{{1, 2}}}, "F3 09 01 02"},
        {"empty raw", {RawMessage{}}, "F3 09"},
    };
    const GpBinaryV16 protocol;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Bytes expected = hex(row.bytes);
        // The init payload has a fixed length of 39 bytes after the two header bytes. The row
        // lists 12 bytes, so 29 zeros are added here.
        if (row.envelope.kind() == MessageKind::Init) {
            expected.resize(2 + 39, 0);
        }
        auto bytes = protocol.encode_message(row.envelope);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        EXPECT_EQ(to_hex(bytes.value()), to_hex(expected));
        // Decodes the table's bytes, not the encoder's output, so a mistake shared by both sides
        // can't cancel itself out.
        auto decoded = protocol.decode_message(expected);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded.value(), row.envelope);
    }
}

TEST(GpBinaryV16MessageTest, DecoderEdgeCases) {
    const GpBinaryV16 protocol;
    // Key 3 comes twice, with 1 and then 2, and the first is kept. This is the opposite of a
    // dictionary value, where the last one wins, so the two readers can't simply be merged.
    auto parameters = protocol.decode_message(hex("F3 02 01 00 02 03 62 01 03 62 02"));
    ASSERT_TRUE(parameters.has_value());
    EXPECT_EQ(parameters.value().message,
              ProtocolMessage(request(1, {{3, Value(std::uint8_t{1})}})));

    // A single zero byte after the header is tolerated. The rejection table below covers the
    // neighbours: one byte of 01, and two zero bytes, both fail.
    auto init_response = protocol.decode_message(hex("F3 01 00"));
    ASSERT_TRUE(init_response.has_value());
    EXPECT_EQ(init_response.value().message, ProtocolMessage(InitResponseMessage{}));

    // After the return code 00 02, type byte 00 stands for an absent debug text, just as 2A does.
    auto zero_debug_type = protocol.decode_message(hex("F3 05 00 02 00 00 00"));
    ASSERT_TRUE(zero_debug_type.has_value());
    EXPECT_EQ(zero_debug_type.value().message, ProtocolMessage(DisconnectMessage{2, {}, {}}));
}

TEST(GpBinaryV16MessageTest, RejectsMalformedPackets) {
    // One byte short of and one byte past the required 39, so the length check is tested on both
    // sides.
    Bytes init_38 = hex("F3 00");
    init_38.resize(2 + 38);
    Bytes init_40 = hex("F3 00");
    init_40.resize(2 + 40);
    Bytes init_encrypted = hex("F3 80");
    init_encrypted.resize(2 + 39);
    // In the second packet byte, 0x80 marks encryption and the lower seven bits give the kind: 82
    // is an encrypted operation request, and 7F is the highest kind without the mark. In "missing
    // parameter" the count says 2 but only key 03 with a null follows, so reading the second key
    // runs out of input.
    const BadBytes rows[] = {
        {"empty", {}, ErrorCode::PacketTooShort, "packet too short"},
        {"one byte", hex("F3"), ErrorCode::PacketTooShort, "packet too short"},
        {"magic", hex("F4 02 00 00"), ErrorCode::BadMagic, "bad magic"},
        {"kind 10", hex("F3 0A"), ErrorCode::Unsupported, "unsupported message kind"},
        {"kind 127", hex("F3 7F 00"), ErrorCode::Unsupported, "unsupported message kind"},
        {"init of 38", init_38, ErrorCode::Invalid, "init payload must be 39 bytes"},
        {"init of 40", init_40, ErrorCode::Invalid, "init payload must be 39 bytes"},
        {"encrypted init", init_encrypted, ErrorCode::Invalid,
         "init/initresponse marked encrypted"},
        {"encrypted init response", hex("F3 81"), ErrorCode::Invalid,
         "init/initresponse marked encrypted"},
        {"encrypted before key exchange", hex("F3 82 00 11 22"), ErrorCode::CryptoNotReady,
         "Decryption disabled: Shared key not derived"},
        {"init response 01", hex("F3 01 01"), ErrorCode::Invalid,
         "initresponse must have no payload"},
        {"init response of 2", hex("F3 01 00 00"), ErrorCode::Invalid,
         "initresponse must have no payload"},
        {"debug type", hex("F3 03 07 00 00 41 00 00"), ErrorCode::Invalid, "invalid debug type"},
        {"response extra", hex("F3 07 07 00 00 2A 00 00 FF"), ErrorCode::Invalid,
         "operation response extra bytes"},
        {"disconnect debug type", hex("F3 05 00 00 69 00 00"), ErrorCode::Invalid,
         "disconnect invalid message type"},
        {"disconnect extra", hex("F3 05 00 00 2A 00 00 FF"), ErrorCode::Invalid,
         "disconnect extra bytes"},
        {"event extra", hex("F3 04 01 00 00 FF"), ErrorCode::Invalid, "event extra bytes"},
        {"operation extra", hex("F3 02 01 00 00 FF"), ErrorCode::Invalid, "operation extra bytes"},
        {"internal operation extra", hex("F3 06 01 00 00 FF"), ErrorCode::Invalid,
         "operation extra bytes"},
        {"message extra", hex("F3 08 2A FF"), ErrorCode::Invalid, "message extra bytes"},
        {"missing parameter", hex("F3 02 01 00 02 03 2A"), ErrorCode::Truncated,
         "read_u8 truncated"},
        {"short return code", hex("F3 03 07 00"), ErrorCode::Truncated, "read_span truncated"},
        {"empty message", hex("F3 08"), ErrorCode::Truncated, "read_u8 truncated"},
    };
    // This object must not go through a key exchange, because the row with F3 82 expects
    // decryption to be unavailable.
    const GpBinaryV16 protocol;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = protocol.decode_message(row.bytes);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), Error(row.code, row.message));
    }
}

TEST(GpBinaryV16MessageTest, EncryptionIsDroppedOnlyForInitAndDisconnect) {
    const GpBinaryV16 protocol;
    const MessageEnvelope in_clear[] = {
        {init_for("app"), true},
        {InitResponseMessage{}, true},
        {DisconnectMessage{1, std::nullopt, {}}, true},
    };
    for (const auto& envelope : in_clear) {
        SCOPED_TRACE(static_cast<int>(envelope.kind()));
        auto sealed = protocol.encode_message(envelope);
        // The same message with the flag off. Equal bytes prove that the request for encryption
        // leaves no trace, not even the 0x80 mark in the kind byte.
        MessageEnvelope clear = envelope;
        clear.encrypted = false;
        auto plain = protocol.encode_message(clear);
        ASSERT_TRUE(sealed.has_value());
        ASSERT_TRUE(plain.has_value());
        EXPECT_EQ(sealed.value(), plain.value());
    }
    // Every other kind needs a key, and there is none yet.
    auto refused = protocol.encode_message({request(1, {}), true});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::CryptoNotReady);
}

TEST(GpBinaryV16MessageTest, KeyExchangeEnablesEncryptedMessages) {
    // Two objects are needed because each end holds its own key state. The order is fixed: the
    // client begins, the server answers the decoded request, and the client finishes with the
    // decoded response.
    GpBinaryV16 client;
    GpBinaryV16 server;
    auto hello = client.begin_key_exchange();
    ASSERT_TRUE(hello.has_value()) << hello.error().message;
    auto received = server.decode_message(hello.value());
    ASSERT_TRUE(received.has_value()) << received.error().message;
    // Points into the received envelope, so that result has to stay alive until the server has
    // answered.
    const auto* key_request = std::get_if<InternalOperationRequest>(&received.value().message);
    ASSERT_NE(key_request, nullptr);
    auto answer = server.answer_key_exchange(*key_request);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer.value().return_code, 0);
    // The answer travels back as an internal operation response.
    auto answer_bytes = server.encode_message({InternalOperationResponse{answer.value()}});
    ASSERT_TRUE(answer_bytes.has_value());
    auto answer_received = client.decode_message(answer_bytes.value());
    ASSERT_TRUE(answer_received.has_value());
    const auto* key_response =
        std::get_if<InternalOperationResponse>(&answer_received.value().message);
    ASSERT_NE(key_response, nullptr);
    // The client has the shared key only after this step; encrypting a request before it would
    // fail with CryptoNotReady.
    ASSERT_TRUE(client.finish_key_exchange(*key_response));

    const MessageEnvelope envelope{
        request(253, {{244, Value(std::uint8_t{1})}, {245, Value("hi")}}), true};
    auto sealed = client.encode_message(envelope);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    // 0x82 is the operation request kind 2 plus the encryption mark 0x80, which shows the packet
    // didn't quietly go out in clear.
    EXPECT_EQ(sealed.value()[1], 0x82);
    // The server needs no further step here: answering the request already gave it the key.
    auto opened = server.decode_message(sealed.value());
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(opened.value(), envelope);
}

TEST(GpBinaryV16MessageTest, FactoryMakesProtocol16) {
    auto protocol = make_protocol(1, 6);
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(protocol->protocol_index(), 1);
    // The index alone wouldn't prove which class was made, so the concrete type is checked as
    // well.
    EXPECT_NE(dynamic_cast<GpBinaryV16*>(protocol.get()), nullptr);
}

}  // namespace
}  // namespace tarko::ser
