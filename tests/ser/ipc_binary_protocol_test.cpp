#include "ser/ipc_binary_protocol.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "tests/ser/codec_value_generator.hpp"
#include "tests/ser/hex.hpp"
#include "tests/test_seed.hpp"

namespace tarko::ser {
namespace {

using testing::hex;
using testing::to_hex;

// A const view of the shared instance is enough here: coding values and messages uses const
// methods only, so one test cannot change the protocol for the next through it.
const IPCBinaryProtocol& ipc() {
    return ipc_binary_protocol();
}

// Encoding starts at depth 0, so the nesting limit counts from the value passed in. On failure
// only the error comes back, and whatever was already written to out is discarded.
Result<Bytes> encode_value(const Value& value) {
    Bytes out;
    if (auto status = ipc().encode_value(out, value, 0); !status) {
        return std::move(status).error();
    }
    return out;
}

Result<Value> decode_value(const Bytes& bytes) {
    ValueReader reader(bytes);
    auto value = ipc().decode_value(reader, 0);
    // A decoder that stops too early could still return a plausible value, so leftover input is
    // turned into a failure here. A decode error skips this check and is returned as it is.
    if (value && !reader.at_end()) {
        return Error(ErrorCode::Invalid, "test: bytes left after the value");
    }
    return value;
}

// Builds from the inside out: each round puts the value so far into a new one-element array. A
// depth of 0 gives the bare byte, and a depth of 64 gives 64 arrays around it.
Value nested_object_arrays(int depth) {
    Value value(std::uint8_t{1});
    for (int i = 0; i < depth; ++i) {
        value = ObjectArray{{std::move(value)}};
    }
    return value;
}

struct ValueBytes {
    const char* name;
    Value value;
    const char* bytes;
};

// Each value is one index byte followed by its payload, low byte first: int16 -2 is 0xFFFE and
// becomes 03 FE FF. Elements of typed arrays carry no index of their own, while elements of
// object[] and jagged[] do, so true in a jagged array is 01 01. A hashtable count of FF FF FF FF
// stands for an empty pointer, which must stay distinct from a table with count 0.
TEST(IPCBinaryValueTest, EncodesIndexAndLittleEndianPayload) {
    // One entry keeps the expected bytes independent of the order in which the table iterates.
    auto table = make_hashtable();
    table->emplace(Value(std::uint8_t{1}), Value());
    // Its row reads: index 19, code 07, FE FF for -2, 01 for a text being present, length 1 and 78
    // for "x", then one parameter with key 01 and a null value 00.
    OperationResponseMessage response{7, -2, "x", {{1, Value()}}};
    const ValueBytes rows[] = {
        {"null", Value(), "00"},
        {"bool", Value(true), "01 01"},
        {"byte", Value(std::uint8_t{7}), "02 07"},
        {"int16", Value(std::int16_t{-2}), "03 FE FF"},
        {"int32", Value(5), "04 05 00 00 00"},
        {"int64", Value(std::int64_t{1}), "05 01 00 00 00 00 00 00 00"},
        {"float", Value(1.0f), "06 00 00 80 3F"},
        {"double", Value(-2.0), "07 00 00 00 00 00 00 00 C0"},
        {"string", Value("ab"), "08 02 00 00 00 61 62"},
        {"bytes", Value(Bytes{0xAB}), "09 01 00 00 00 AB"},
        {"bool[]", Value(std::vector<bool>{true, false}), "0A 02 00 00 00 01 00"},
        {"int16[]", Value(std::vector<std::int16_t>{1}), "0B 01 00 00 00 01 00"},
        {"int32[]", Value(std::vector<std::int32_t>{-1}), "0C 01 00 00 00 FF FF FF FF"},
        {"int64[]", Value(std::vector<std::int64_t>{}), "0D 00 00 00 00"},
        {"float[]", Value(std::vector<float>{1.0f}), "0E 01 00 00 00 00 00 80 3F"},
        {"double[]", Value(std::vector<double>{}), "0F 00 00 00 00"},
        {"string[]", Value(std::vector<std::string>{"a"}), "10 01 00 00 00 01 00 00 00 61"},
        {"object[]", Value(ObjectArray{{Value()}}), "11 01 00 00 00 00"},
        {"jagged[]", Value(JaggedArray{{Value(true)}}), "12 01 00 00 00 01 01"},
        {"dictionary", Value(ParameterMap{{1, Value()}}), "13 01 00 00 00 01 00"},
        {"generic dictionary", Value(GenericDictionary{{7, 9}, {{Value("a"), Value(1)}}}),
         "14 02 00 00 00 07 09 01 00 00 00 08 01 00 00 00 61 04 01 00 00 00"},
        {"hashtable", Value(table), "15 01 00 00 00 02 01 00"},
        {"empty hashtable pointer", Value(HashtablePtr()), "15 FF FF FF FF"},
        {"empty hashtable", Value(make_hashtable()), "15 00 00 00 00"},
        {"custom", Value(CustomValue{5, {0xAB}}), "16 05 01 00 00 00 AB"},
        {"event", Value(EventMessage{3, {}}), "17 03 00 00 00 00"},
        {"operation request", Value(OperationRequestMessage{4, {{0, Value(false)}}}),
         "18 04 01 00 00 00 00 01 00"},
        {"operation response", Value(response), "19 07 FE FF 01 01 00 00 00 78 01 00 00 00 01 00"},
        {"dictionary[]", Value(std::vector<ParameterMap>{{}}), "1A 01 00 00 00 00 00 00 00"},
        {"generic dictionary[]", Value(std::vector<GenericDictionary>{{}}),
         "1B 01 00 00 00 00 00 00 00 00 00 00 00"},
        {"hashtable[]", Value(std::vector<HashtablePtr>{nullptr, make_hashtable()}),
         "1C 02 00 00 00 FF FF FF FF 00 00 00 00"},
        {"custom[]", Value(std::vector<CustomValue>{{1, {}}, {2, {0xCD}}}),
         "1D 02 00 00 00 01 00 00 00 00 02 01 00 00 00 CD"},
        {"pre-serialised", Value(PreSerialized{{0xAA, 0xBB, 0xCC}}), "1E 03 00 00 00 AA BB CC"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = encode_value(row.value);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        // Passing the expected text through hex() and back gives both sides the same spacing and
        // case, and a mismatch is printed as hex.
        EXPECT_EQ(to_hex(bytes.value()), to_hex(hex(row.bytes)));
        auto decoded = decode_value(bytes.value());
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        EXPECT_EQ(decoded.value(), row.value);
        // Checks the stored alternative separately, so a value that comes back as another type
        // fails here whatever == makes of it.
        EXPECT_EQ(decoded.value().index(), row.value.index());
    }
}

// These inputs are only decoded, because encoding the result would not give the same bytes: 01 02
// reads as true, which is written as 01 01. The two repeated-key rows go opposite ways. In the
// dictionary, key 1 comes with 1 and then 2, and 2 stays; in the hashtable, the first value stays.
TEST(IPCBinaryValueTest, ReaderRules) {
    const ValueBytes rows[] = {
        {"any non-zero bool byte is true", Value(true), "01 02"},
        {"bool[] elements likewise", Value(std::vector<bool>{true, false}), "0A 02 00 00 00 FF 00"},
        {"dictionary keeps the last value of a key", Value(ParameterMap{{1, Value(2)}}),
         "13 02 00 00 00 01 04 01 00 00 00 01 04 02 00 00 00"},
        {"hashtable keeps the first value of a key", Value([] {
             // The wire holds the null key twice, each time as a bare 00, first with 1 and then
             // with 2. The expected table therefore has the single value 1.
             auto table = make_hashtable();
             table->emplace(Value(), Value(1));
             return table;
         }()),
         "15 02 00 00 00 00 04 01 00 00 00 00 04 02 00 00 00"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = decode_value(hex(row.bytes));
        ASSERT_TRUE(value.has_value()) << value.error().message;
        EXPECT_EQ(value.value(), row.value);
    }
}

// Holds bytes instead of hex text, so one row type serves the broken values and the broken packets
// alike.
struct BadBytes {
    const char* name;
    Bytes bytes;
    ErrorCode code;
    const char* message;
};

// The expected message shows which read ran out of input. A huge int64[] fails in read_span,
// whereas a huge object[] decodes its one null element and then fails in read_u8 at the next
// index. The huge hashtable uses FE FF FF FF as its count, since FF FF FF FF would mean an empty
// pointer and end the value there.
TEST(IPCBinaryValueTest, RejectsMalformedValuesWithoutHugeAllocations) {
    const BadBytes rows[] = {
        {"nothing", {}, ErrorCode::Truncated, "read_u8 truncated"},
        {"index 31", hex("1F"), ErrorCode::UnknownType, "Unknown type index"},
        {"index 255", hex("FF"), ErrorCode::UnknownType, "Unknown type index"},
        {"short int32", hex("04 01 02"), ErrorCode::Truncated, "read_span truncated"},
        {"short string", hex("08 05 00 00 00 61"), ErrorCode::Truncated, "read_span truncated"},
        {"huge string", hex("08 FF FF FF FF 61"), ErrorCode::Truncated, "read_span truncated"},
        {"huge int64[]", hex("0D FF FF FF FF 00"), ErrorCode::Truncated, "read_span truncated"},
        {"huge bool[]", hex("0A FF FF FF FF 00"), ErrorCode::Truncated, "read_span truncated"},
        {"huge string[]", hex("10 FF FF FF FF"), ErrorCode::Truncated, "read_span truncated"},
        {"huge object[]", hex("11 FF FF FF FF 00"), ErrorCode::Truncated, "read_u8 truncated"},
        {"huge dictionary", hex("13 FF FF FF FF 01 00"), ErrorCode::Truncated, "read_u8 truncated"},
        {"huge generic dictionary", hex("14 00 00 00 00 FF FF FF FE 00 00"), ErrorCode::Truncated,
         "read_u8 truncated"},
        {"huge hashtable", hex("15 FE FF FF FF 00 00"), ErrorCode::Truncated, "read_u8 truncated"},
        {"huge dictionary[]", hex("1A FF FF FF FF"), ErrorCode::Truncated, "read_span truncated"},
        {"huge hashtable[]", hex("1C FF FF FF FF FF FF FF FF"), ErrorCode::Truncated,
         "read_span truncated"},
        {"huge custom[]", hex("1D FF FF FF FF 01"), ErrorCode::Truncated, "read_span truncated"},
        {"bad element", hex("11 01 00 00 00 40"), ErrorCode::UnknownType, "Unknown type index"},
        {"response without flag", hex("19 07 00 00"), ErrorCode::Truncated, "read_u8 truncated"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto value = decode_value(row.bytes);
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error(), Error(row.code, row.message));
    }
}

// The limit is checked from both sides of its edge: 64 arrays around a byte must round-trip, and
// 65 must be refused with the same error by the encoder and by the decoder.
TEST(IPCBinaryValueTest, SixtyFourLevelsAreTheLimitOnBothSides) {
    auto bytes = encode_value(nested_object_arrays(64));
    ASSERT_TRUE(bytes.has_value());
    auto value = decode_value(bytes.value());
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value.value(), nested_object_arrays(64));

    auto refused = encode_value(nested_object_arrays(65));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error(ErrorCode::DepthLimit, "Nesting too deep"));

    // The encoder refuses this depth, so the input is assembled by hand: 65 times an object array
    // with count 1, then a byte value at the centre.
    Bytes too_deep;
    for (int i = 0; i < 65; ++i) {
        too_deep.insert(too_deep.end(), {0x11, 1, 0, 0, 0});
    }
    too_deep.insert(too_deep.end(), {0x02, 1});
    auto rejected = decode_value(too_deep);
    ASSERT_FALSE(rejected.has_value());
    EXPECT_EQ(rejected.error(), Error(ErrorCode::DepthLimit, "Nesting too deep"));
}

TEST(IPCBinaryValueTest, GeneratedValuesOfEveryAlternativeRoundTripExactly) {
    const std::uint32_t kSeed = tarko::test::test_seed("IPCBinary round trip", 2507);
    testing::CodecValueGenerator generator(kSeed,
                                           testing::CodecValueGenerator::Profile::Everything);
    std::array<int, kValueAlternativeCount> seen{};
    for (int i = 0; i < 4000; ++i) {
        const Value value = generator.any(4);
        ++seen[value.index()];
        auto bytes = encode_value(value);
        ASSERT_TRUE(bytes.has_value()) << i << ": " << bytes.error().message;
        auto decoded = decode_value(bytes.value());
        ASSERT_TRUE(decoded.has_value()) << i << ": " << decoded.error().message;
        ASSERT_EQ(decoded.value(), value) << i << ": " << to_hex(bytes.value());
    }
    for (std::size_t index = 0; index < kValueAlternativeCount; ++index) {
        EXPECT_GT(seen[index], 0) << type_name(index);
    }
}

// The NaNs carry payload bits (0x123 and 0x42) that a conversion between float types or a
// replacement by a default NaN could lose. Ordinary float comparison calls NaN unequal to itself
// and -0.0 equal to 0.0, so the check depends on Value comparing floating-point numbers
// differently.
TEST(IPCBinaryValueTest, FloatingBitPatternsSurvive) {
    const float float_nan = std::bit_cast<float>(std::uint32_t{0x7FC00123});
    const double double_nan = std::bit_cast<double>(std::uint64_t{0xFFF8000000000042});
    const Value rows[] = {
        Value(-0.0f),
        Value(float_nan),
        Value(-0.0),
        Value(double_nan),
        Value(std::vector<float>{float_nan, -0.0f}),
        Value(std::vector<double>{double_nan, std::numeric_limits<double>::denorm_min()})};
    for (const auto& value : rows) {
        auto bytes = encode_value(value);
        ASSERT_TRUE(bytes.has_value());
        auto decoded = decode_value(bytes.value());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded.value(), value) << to_hex(bytes.value());
    }
}

// ---- messages ----------------------------------------------------------

struct MessageBytes {
    const char* name;
    MessageEnvelope envelope;
    const char* bytes;
};

// A message is the magic F5, a kind byte, a flag byte and then the body. The kind replaces the
// value index, so an event starts with 04 here but with 17 as a value. The payload message is the
// one that keeps an index, because its body is a complete value: 5 becomes 04 05 00 00 00.
TEST(IPCBinaryMessageTest, EncodesAndDecodesEveryKind) {
    InitMessage init;
    init.client_kind = 200;  // a whole byte here, not seven bits
    init.client_flag = true;
    init.client_version = {9, 20, 6, 8};
    // The length goes first in four bytes, 40 as 28 00 00 00, followed by forty bytes of 61.
    init.app_id = std::string(40, 'a');  // no 32-byte field here
    InternalOperationRequest internal_request;
    internal_request.operation_code = 1;
    InternalOperationResponse internal_response;
    internal_response.operation_code = 1;
    // An empty text is still a present one: it is written as flag 01 with length 0, while a
    // missing text, as in the operation response row, is the flag 00 alone.
    internal_response.debug_message = "";
    const MessageBytes rows[] = {
        {"default init", {InitMessage{}}, "F5 00 00 01 08 0F 00 04 01 06 08 00 00 00 00"},
        {"init",
         {init},
         "F5 00 00 01 08 C8 01 09 14 06 08 28 00 00 00 "
         "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 "
         "61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61"},
        {"init response", {InitResponseMessage{}}, "F5 01 00"},
        {"operation request",
         {OperationRequestMessage{230, {{224, Value("a")}}}, true},
         "F5 02 01 E6 01 00 00 00 E0 08 01 00 00 00 61"},
        {"operation response",
         {OperationResponseMessage{7, 0, std::nullopt, {}}},
         "F5 03 00 07 00 00 00 00 00 00 00"},
        {"event", {EventMessage{100, {}}}, "F5 04 00 64 00 00 00 00"},
        {"disconnect",
         {DisconnectMessage{-1, "x", {}}},
         "F5 05 00 FF FF 01 01 00 00 00 78 00 00 00 00"},
        {"internal request", {internal_request}, "F5 06 00 01 00 00 00 00"},
        {"internal response keeps an empty debug message",
         {internal_response},
         "F5 07 00 01 00 00 01 00 00 00 00 00 00 00 00"},
        {"message", {PayloadMessage{Value(5)}}, "F5 08 00 04 05 00 00 00"},
        {"raw", {RawMessage{{1, 2}}}, "F5 09 00 02 00 00 00 01 02"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto bytes = ipc().encode_message(row.envelope);
        ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
        EXPECT_EQ(to_hex(bytes.value()), to_hex(hex(row.bytes)));
        auto decoded = ipc().decode_message(bytes.value());
        ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
        // Compares the whole envelope, so the flag must survive along with the message; the
        // operation request row sets it to true.
        EXPECT_EQ(decoded.value(), row.envelope);
    }
}

// Unlike the value helper above, the message decoder leaves the extra DE AD unread and still
// succeeds. The flag byte 02 reads as true, following the rule for bool values.
TEST(IPCBinaryMessageTest, DecoderIgnoresTrailingBytesAndReadsAnyFlag) {
    auto decoded = ipc().decode_message(hex("F5 04 02 64 00 00 00 00 DE AD"));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded.value(), (MessageEnvelope{EventMessage{100, {}}, true}));
}

// The magic is checked before anything else, so empty input counts as BadMagic and not as
// Truncated. After it, a packet may end at any field: the short request declares one parameter and
// supplies its key 05, but no value follows.
TEST(IPCBinaryMessageTest, RejectsMalformedPackets) {
    const BadBytes rows[] = {
        {"empty", {}, ErrorCode::BadMagic, "Invalid magic for IPCBinary"},
        {"client magic", hex("F3 01 00"), ErrorCode::BadMagic, "Invalid magic for IPCBinary"},
        {"no kind", hex("F5"), ErrorCode::Truncated, "read_u8 truncated"},
        {"no flag", hex("F5 02"), ErrorCode::Truncated, "read_u8 truncated"},
        {"kind 10", hex("F5 0A 00"), ErrorCode::Unsupported,
         "Unknown message variant in IPCBinary"},
        {"short init", hex("F5 00 00 01 08 0F 00 04 01 06"), ErrorCode::Truncated,
         "read_span truncated"},
        {"short request", hex("F5 02 00 01 01 00 00 00 05"), ErrorCode::Truncated,
         "read_u8 truncated"},
        {"huge raw", hex("F5 09 00 FF FF FF FF"), ErrorCode::Truncated, "read_span truncated"},
        {"huge parameter table", hex("F5 02 00 01 FF FF FF FF"), ErrorCode::Truncated,
         "read_u8 truncated"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = ipc().decode_message(row.bytes);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), Error(row.code, row.message));
    }
}

TEST(IPCBinaryMessageTest, GeneratedMessagesRoundTrip) {
    const std::uint32_t kSeed = tarko::test::test_seed("IPCBinary message", 3704);
    testing::CodecValueGenerator generator(kSeed,
                                           testing::CodecValueGenerator::Profile::Everything);
    for (int i = 0; i < 500; ++i) {
        const MessageEnvelope envelopes[] = {
            {OperationRequestMessage{static_cast<std::uint8_t>(i), generator.parameters(3)}},
            {generator.response(3), true},
            {EventMessage{static_cast<std::uint8_t>(i), generator.parameters(3)}},
            {DisconnectMessage{static_cast<std::int16_t>(-i), generator.text(),
                               generator.parameters(3)}},
            {PayloadMessage{generator.any(4)}},
        };
        for (const auto& envelope : envelopes) {
            auto bytes = ipc().encode_message(envelope);
            ASSERT_TRUE(bytes.has_value()) << i << ": " << bytes.error().message;
            auto decoded = ipc().decode_message(bytes.value());
            ASSERT_TRUE(decoded.has_value()) << i << ": " << decoded.error().message;
            ASSERT_EQ(decoded.value(), envelope) << i << ": " << to_hex(bytes.value());
        }
    }
}

// The accessor must return the same object each time, and all three key exchange steps must fail
// with one identical error, whichever side of the exchange calls them.
TEST(IPCBinaryProtocolTest, SharedInstanceRefusesEncryption) {
    IPCBinaryProtocol& protocol = ipc_binary_protocol();
    EXPECT_EQ(&protocol, &ipc_binary_protocol());
    EXPECT_EQ(protocol.protocol_index(), 2);
    const Error refused(ErrorCode::Unsupported, "IPCBinary does not support encryption.");

    auto begun = protocol.begin_key_exchange();
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error(), refused);
    auto finished = protocol.finish_key_exchange(InternalOperationResponse{});
    ASSERT_FALSE(finished.has_value());
    EXPECT_EQ(finished.error(), refused);
    auto answered = protocol.answer_key_exchange(InternalOperationRequest{});
    ASSERT_FALSE(answered.has_value());
    EXPECT_EQ(answered.error(), refused);

    // Through the interface too.
    IProtocol& as_interface = protocol;
    // Repeats the call through a base reference, where a derived method that merely hid the base
    // one would not be reached.
    auto via_base = as_interface.begin_key_exchange();
    ASSERT_FALSE(via_base.has_value());
    EXPECT_EQ(via_base.error(), refused);
}

}  // namespace
}  // namespace tarko::ser
