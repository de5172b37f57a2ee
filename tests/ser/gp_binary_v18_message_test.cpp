/*
 * Pins the packet layer of GpBinaryV18 to exact bytes. Expected packets are written as hex text,
 * parsed by hex, and compared with what encode_message produces or fed to decode_message. Most
 * tests walk a table of rows with one keyless protocol object, so encrypted packets appear here as
 * refusals. The first table checks both directions; later ones cover masking, input the decoder
 * accepts but the encoder would not write, and the exact error for bad packets and unsendable
 * envelopes. The last test writes two packets into one buffer.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hex.hpp"
#include "ser/gp_binary_v18.hpp"

namespace tarko::ser {
namespace {

using testing::hex;
using testing::to_hex;

// `count` copies of one hex byte.
std::string repeat(const char* byte, int count) {
    // Each copy gets a leading space, so the result can be joined straight onto a hex literal: "F3
    // 00" + repeat("61", 2) gives "F3 00 61 61". A count of zero gives an empty string.
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += ' ';
        out += byte;
    }
    return out;
}

// Mostly pads the fixed 32-byte app id field: 32 zeros for an empty id, 29 after the three bytes
// of "abc".
std::string zeros(int count) {
    return repeat("00", count);
}

// The false is the encrypted flag. The tests that need an encrypted envelope build it by hand with
// true.
MessageEnvelope clear(ProtocolMessage message) {
    return MessageEnvelope{std::move(message), false};
}

// The other fields keep their defaults, which the rows below expect as 01 08 1E 41 06 08 00 ahead
// of the app id.
InitMessage init_with(std::string app_id) {
    InitMessage init;
    init.app_id = std::move(app_id);
    return init;
}

// One row of the two-way table. The bytes are an owning string because the init rows are joined at
// run time with zeros.
struct Packet {
    const char* name;
    MessageEnvelope envelope;
    std::string bytes;
};

// Every kind's exact packet; each row also decodes back to its envelope.
TEST(GpBinaryV18Messages, EncodeToExactPacketsAndBack) {
    // Fills the packed init bits to their limits. Kind 127 is stored shifted left by one, giving
    // FE. The flag is the top bit of the next byte, above three bits for version part 1 and four
    // for part 2: 80 + 70 + 0F = FF. Parts 3 and 4 follow as whole bytes, 01 02.
    InitMessage custom_init;
    custom_init.protocol_minor = 6;
    custom_init.client_kind = 127;
    custom_init.client_flag = true;
    custom_init.client_version = {7, 15, 1, 2};
    custom_init.app_id = "abc";

    // After F3 comes the kind, then the body. In the operation request, E6 is code 230, 01 the
    // parameter count, E0 key 224, and 07 03 61 70 70 the typed string "app". Return codes are
    // little-endian 16-bit, so -2 is FE FF. An absent debug message is written as 08 and an empty
    // one as 07 00, which keeps the two apart on the way back.
    const std::vector<Packet> rows = {
        {"default init", clear(InitMessage{}), "F3 00 01 08 1E 41 06 08 00" + zeros(32)},
        {"init with app id", clear(init_with("abc")),
         "F3 00 01 08 1E 41 06 08 00 61 62 63" + zeros(29)},
        {"init fields", clear(custom_init), "F3 00 01 06 FE FF 01 02 00 61 62 63" + zeros(29)},
        {"init response", clear(InitResponseMessage{}), "F3 01 00"},
        {"operation request", clear(OperationRequestMessage{230, {{224, Value("app")}}}),
         "F3 02 E6 01 E0 07 03 61 70 70"},
        {"operation response", clear(OperationResponseMessage{3, -2, "x", {{1, Value(true)}}}),
         "F3 03 03 FE FF 07 01 78 01 01 1C"},
        {"operation response without debug",
         clear(OperationResponseMessage{3, 0, std::nullopt, {}}), "F3 03 03 00 00 08 00"},
        {"event", clear(EventMessage{100, {{245, Value(std::int64_t{-5})}}}),
         "F3 04 64 01 F5 10 05"},
        {"disconnect keeps an empty debug message", clear(DisconnectMessage{1, "", {}}),
         "F3 05 01 00 07 00 00"},
        {"disconnect without debug", clear(DisconnectMessage{-1, std::nullopt, {}}),
         "F3 05 FF FF 08 00"},
        {"internal request", clear(InternalOperationRequest{{0, {{1, Value(Bytes{9})}}}}),
         "F3 06 00 01 01 43 01 09"},
        {"internal response", clear(InternalOperationResponse{{0, 4, "no", {}}}),
         "F3 07 00 04 00 07 02 6E 6F 00"},
        {"message", clear(PayloadMessage{Value(5)}), "F3 08 0B 05"},
        {"raw", clear(RawMessage{{0xF3, 0x00}}), "F3 09 F3 00"},
        {"empty raw", clear(RawMessage{}), "F3 09"},
    };
    const GpBinaryV18 protocol;
    for (const auto& row : rows) {
        auto packet = protocol.encode_message(row.envelope);
        // ASSERT leaves the test at the first failing row, so the dereferences below never touch a
        // failed result.
        ASSERT_TRUE(packet) << row.name << ": " << packet.error().message;
        // The expected text also goes through hex and to_hex, so both sides share one format and
        // spacing in the table doesn't matter.
        EXPECT_EQ(to_hex(*packet), to_hex(hex(row.bytes))) << row.name;
        auto back = protocol.decode_message(*packet);
        ASSERT_TRUE(back) << row.name << ": " << back.error().message;
        EXPECT_EQ(*back, row.envelope) << row.name;
    }
}

// Oversized init fields lose their excess instead of making the encoder fail, so the decoded
// message differs from the one sent.
TEST(GpBinaryV18Messages, InitFieldsAreMaskedAndCut) {
    InitMessage wide;
    wide.client_kind = 0xFF;
    // Part 1 keeps 9 & 7 = 1 and part 2 keeps 0x1F & 0x0F = 15. With the flag clear they pack to
    // 0x1F.
    wide.client_version = {9, 0x1F, 0, 0};
    wide.app_id = std::string(40, 'q');
    const GpBinaryV18 protocol;
    auto packet = protocol.encode_message(clear(wide));
    ASSERT_TRUE(packet);
    // Two header bytes, seven bytes of fields and the 32-byte app id make 41. The check also
    // guards the indexing below.
    ASSERT_EQ(packet->size(), 41u);
    EXPECT_EQ((*packet)[4], 0xFE);
    EXPECT_EQ((*packet)[5], 0x1F);  // part 1 masked to 3 bits, part 2 to 4 bits
    auto back = protocol.decode_message(*packet);
    ASSERT_TRUE(back);
    const auto& init = std::get<InitMessage>(back->message);
    // An id that fills the field has no terminating zero, so the decoder must stop at 32 bytes by
    // itself.
    EXPECT_EQ(init.app_id, std::string(32, 'q'));
    EXPECT_EQ(init.client_kind, 127);
    EXPECT_EQ(init.client_version, (ClientVersion{1, 15, 0, 0}));
}

// A one-way row: these bytes decode to the expected envelope, but encoding that envelope need not
// give them back.
struct Lenient {
    const char* name;
    std::string bytes;
    MessageEnvelope expected;
};

TEST(GpBinaryV18Messages, DecodeToleratesWhatTheWireMayCarry) {
    // Left at its defaults apart from the app id, so the row passes only if kind byte 1F reads
    // like 1E and the 55 in the reserved place leaves no trace.
    InitMessage ignored_bits;
    ignored_bits.app_id = std::string(32, 'a');
    const std::vector<Lenient> rows = {
        {"init response without payload", "F3 01", clear(InitResponseMessage{})},
        {"init response byte value ignored", "F3 01 7F", clear(InitResponseMessage{})},
        {"kind bit 0 and reserved byte ignored, full app id field",
         "F3 00 01 08 1F 41 06 08 55" + repeat("61", 32), clear(ignored_bits)},
        {"response debug present but empty stays present", "F3 03 03 00 00 07 00 00",
         clear(OperationResponseMessage{3, 0, "", {}})},
    };
    const GpBinaryV18 protocol;
    for (const auto& row : rows) {
        auto decoded = protocol.decode_message(hex(row.bytes));
        ASSERT_TRUE(decoded) << row.name << ": " << decoded.error().message;
        EXPECT_EQ(*decoded, row.expected) << row.name;
    }
}

struct Refused {
    std::string bytes;
    ErrorCode code;
    const char* message;
};

TEST(GpBinaryV18Messages, MalformedPacketsGiveTheirError) {
    // The second byte holds the kind in its low seven bits and the encrypted flag in bit 7. F3 8A
    // is reported as unsupported, so the kind is judged before the missing key. An encrypted init
    // is refused as such even with a correct 39-byte payload. In F3 02 E6 02 E0 08 the count
    // promises two parameters but one follows, so reading the next key runs out of input.
    const std::vector<Refused> rows = {
        {"", ErrorCode::PacketTooShort, "GpBinaryV18 packet too short"},
        {"F3", ErrorCode::PacketTooShort, "GpBinaryV18 packet too short"},
        {"F4 02 00 00", ErrorCode::BadMagic, "GpBinaryV18 bad magic"},
        {"F3 0A", ErrorCode::Unsupported, "unsupported GpBinaryV18 kind"},
        {"F3 8A", ErrorCode::Unsupported, "unsupported GpBinaryV18 kind"},
        {"F3 7F", ErrorCode::Unsupported, "unsupported GpBinaryV18 kind"},
        {"F3 00" + zeros(38), ErrorCode::Invalid, "init payload must be 39 bytes"},
        {"F3 00" + zeros(40), ErrorCode::Invalid, "init payload must be 39 bytes"},
        {"F3 80" + zeros(39), ErrorCode::Invalid, "init/initresponse marked encrypted"},
        {"F3 81 00", ErrorCode::Invalid, "init/initresponse marked encrypted"},
        {"F3 01 00 00", ErrorCode::Invalid, "InitResponse packet has trailing bytes"},
        {"F3 02 01 00 FF", ErrorCode::Invalid, "Operation packet has trailing bytes"},
        {"F3 03 01 00 00 08 00 FF", ErrorCode::Invalid,
         "OperationResponse packet has trailing bytes"},
        {"F3 04 01 00 FF", ErrorCode::Invalid, "Event packet has trailing bytes"},
        {"F3 05 00 00 08 00 FF", ErrorCode::Invalid, "DisconnectMessage packet has trailing bytes"},
        {"F3 06 00 00 FF", ErrorCode::Invalid,
         "InternalOperationRequest packet has trailing bytes"},
        {"F3 07 00 00 00 08 00 FF", ErrorCode::Invalid,
         "InternalOperationResponse packet has trailing bytes"},
        {"F3 08 08 FF", ErrorCode::Invalid, "Message packet has trailing bytes"},
        {"F3 02 E6 02 E0 08", ErrorCode::Truncated, "read_u8 truncated"},
        {"F3 03 01 00", ErrorCode::Truncated, "read_span truncated"},
        {"F3 05 00 00 0B 00", ErrorCode::Invalid, "expected typed string-or-null"},
        {"F3 08", ErrorCode::Truncated, "read_u8 truncated"},
        {"F3 82 00 00", ErrorCode::CryptoNotReady, "Decryption disabled: Shared key not derived"},
        {"F3 89", ErrorCode::CryptoNotReady, "Decryption disabled: Shared key not derived"},
    };
    const GpBinaryV18 protocol;
    for (const auto& row : rows) {
        auto decoded = protocol.decode_message(hex(row.bytes));
        // Rows have no name, so the packet text itself labels a failure.
        ASSERT_FALSE(decoded) << row.bytes;
        EXPECT_EQ(decoded.error().code, row.code) << row.bytes;
        EXPECT_EQ(decoded.error().message, row.message) << row.bytes;
    }
}

struct Unsendable {
    const char* name;
    MessageEnvelope envelope;
    ErrorCode code;
    const char* message;
};

TEST(GpBinaryV18Messages, UnsendableMessagesGiveTheirError) {
    // Order of checks matters here. An encrypted init is refused for its kind although the key is
    // missing too, and the last row shows that a bad value is reported before the missing key.
    const std::vector<Unsendable> rows = {
        {"encrypted init", MessageEnvelope{InitMessage{}, true}, ErrorCode::Invalid,
         "init/initresponse cannot be encrypted"},
        {"encrypted init response", MessageEnvelope{InitResponseMessage{}, true},
         ErrorCode::Invalid, "init/initresponse cannot be encrypted"},
        {"encrypted before key exchange", MessageEnvelope{EventMessage{1, {}}, true},
         ErrorCode::CryptoNotReady, "Encryption disabled: Shared key not derived"},
        {"bad value inside", clear(EventMessage{1, {{3, Value(HashtablePtr{})}}}),
         ErrorCode::Invalid, "null hashtable pointer"},
        {"value error wins over missing key",
         MessageEnvelope{PayloadMessage{Value(HashtablePtr{})}, true}, ErrorCode::Invalid,
         "null hashtable pointer"},
    };
    const GpBinaryV18 protocol;
    for (const auto& row : rows) {
        auto packet = protocol.encode_message(row.envelope);
        ASSERT_FALSE(packet) << row.name;
        EXPECT_EQ(packet.error().code, row.code) << row.name;
        EXPECT_EQ(packet.error().message, row.message) << row.name;
    }
}

// The encoder appends, so one buffer can carry many packets.
TEST(GpBinaryV18Messages, EncodeMessageToAppends) {
    const GpBinaryV18 protocol;
    // The AA stands for earlier content: it must survive, and each packet must start right after
    // what is already there.
    Bytes out = {0xAA};
    ASSERT_TRUE(protocol.encode_message_to(out, clear(InitResponseMessage{})));
    ASSERT_TRUE(protocol.encode_message_to(out, clear(PayloadMessage{Value(true)})));
    EXPECT_EQ(to_hex(out), "AA F3 01 00 F3 08 1C");
}

}  // namespace
}  // namespace tarko::ser
