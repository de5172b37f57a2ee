#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "enet/crc.hpp"
#include "enet/datagram.hpp"
#include "test_support.hpp"

namespace tarko::enet {
namespace {

using testing::Bytes;

Bytes text_bytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Flags are at byte 2 and the command count at byte 3. The last four bytes are the challenge,
// which the accepting test reads back as 0xAABBCCDD.
Bytes header_bytes(std::uint8_t flags, std::uint8_t count) {
    return Bytes{0, 1, flags, count, 0, 0, 0, 9, 0xAA, 0xBB, 0xCC, 0xDD};
}

void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// A command header with the given type and length field.
Bytes command_bytes(std::uint8_t type, std::uint32_t length, std::size_t body) {
    // The length field is written independently of the bytes that follow, so it can be made to
    // lie: length 40 with a body of 10 gives 22 real bytes that claim to be 40.
    Bytes c{type,
            0,
            1,
            4,
            static_cast<std::uint8_t>(length >> 24),
            static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length),
            0,
            0,
            0,
            1};
    c.resize(c.size() + body, 0x5A);
    return c;
}

Bytes with_crc(Bytes datagram) {
    // The four bytes at offset 12 are where the checksum itself goes. They count as zeros here, so
    // whatever they held before has no effect on the result. The datagram must already have room
    // for them, that is, at least 16 bytes.
    const auto crc = jamcrc(datagram, 12, 4);
    datagram[12] = static_cast<std::uint8_t>(crc >> 24);
    datagram[13] = static_cast<std::uint8_t>(crc >> 16);
    datagram[14] = static_cast<std::uint8_t>(crc >> 8);
    datagram[15] = static_cast<std::uint8_t>(crc);
    return datagram;
}

TEST(Jamcrc, KnownValues) {
    // This is the bitwise complement of the usual CRC-32 check value 0xCBF43926 for the same nine
    // digits.
    EXPECT_EQ(jamcrc(text_bytes("123456789")), 0x340BC6D9U);
    EXPECT_EQ(jamcrc(text_bytes("abc")), 0xCADBBE3DU);
    // Skipped bytes count as zeros.
    Bytes zeros{'a', 0, 0, 'c'};
    Bytes other{'a', 7, 9, 'c'};
    // The two numbers are offset and length: bytes 1 and 2, the 7 and the 9, are left out.
    EXPECT_EQ(jamcrc(other, 1, 2), jamcrc(zeros));
}

struct BadDatagram {
    const char* name;
    Bytes bytes;
    std::string error;
    // True when the parser must throw CRCError, false when it must be another ProtocolError.
    bool crc_error;
};

std::vector<BadDatagram> bad_datagrams() {
    std::vector<BadDatagram> rows;
    rows.push_back({"eleven_bytes", Bytes(11, 0), "ENet: datagram too small", false});
    rows.push_back({"encrypted", header_bytes(1, 0),
                    "ENet: encrypted datagram to be parsed but not supported", false});
    // With this flag four checksum bytes must follow the header, but the datagram ends at byte 12.
    rows.push_back({"crc_flag_without_field", header_bytes(0xCC, 0),
                    "ENet: CRC flag but no CRC field", false});
    {
        Bytes d = header_bytes(0xCC, 0);
        // A stored checksum of 1 is not what these bytes give, so the comparison itself is reached
        // and fails.
        append(d, {0, 0, 0, 1});
        rows.push_back({"crc_mismatch", d, "ENet: CRC mismatch", true});
    }
    {
        // Two commands are announced and one follows, so the first parses and the input runs out
        // at the second header.
        Bytes d = header_bytes(0, 2);
        append(d, command_bytes(6, 12, 0));
        rows.push_back({"second_command_missing", d, "ENet: not enough for command header", false});
    }
    {
        Bytes d = header_bytes(0, 1);
        // The length covers the command's own 12-byte header, so 11 can never be right.
        append(d, command_bytes(6, 11, 0));
        rows.push_back({"length_below_header", d, "ENet: invalid command length (<12)", false});
    }
    {
        Bytes d = header_bytes(0, 1);
        append(d, command_bytes(6, 40, 10));
        rows.push_back(
            {"length_beyond_datagram", d, "ENet: command length exceeds datagram size", false});
    }
    // These lengths pass the common 12-byte minimum but end before the type's own fixed fields do.
    // An acknowledgement needs 8 bytes more, 20 in all, so 16 and 19 both fail.
    const struct {
        const char* name;
        std::uint8_t type;
        std::uint32_t length;
        const char* error;
    } short_fixed[] = {
        {"ack_16", 1, 16, "ENet: ack missing fields"},
        {"ack_unsequenced_19", 16, 19, "ENet: ack missing fields"},
        {"unreliable_15", 7, 15, "ENet: unreliable missing seq"},
        {"unsequenced_12", 11, 12, "ENet: unsequenced missing group"},
        {"fragment_31", 8, 31, "ENet: fragment missing fields"},
        {"unsequenced_fragment_12", 15, 12, "ENet: fragment missing fields"},
    };
    for (const auto& row : short_fixed) {
        Bytes d = header_bytes(0, 1);
        // The body fills the declared length exactly, so the check against the datagram's size
        // passes and only the missing fields can be at fault.
        append(d, command_bytes(row.type, row.length, row.length - 12));
        rows.push_back({row.name, d, row.error, false});
    }
    return rows;
}

TEST(ParseDatagram, RejectsMalformedWithExactText) {
    for (const auto& row : bad_datagrams()) {
        SCOPED_TRACE(row.name);
        // A CRCError is tried first, so a checksum failure is told apart even if a handler for
        // ProtocolError would also match it.
        try {
            parse_datagram(row.bytes);
            ADD_FAILURE() << "parsed";
        } catch (const CRCError& e) {
            EXPECT_TRUE(row.crc_error);
            // The expected text is a std::string, so this compares characters and not pointers.
            EXPECT_EQ(e.what(), row.error);
        } catch (const ProtocolError& e) {
            EXPECT_FALSE(row.crc_error);
            EXPECT_EQ(e.what(), row.error);
        }
    }
}

TEST(ParseDatagram, AcceptsEdgeShapes) {
    struct Row {
        const char* name;
        Bytes bytes;
        std::size_t commands;
        std::size_t first_payload;
        bool has_crc;
    };
    std::vector<Row> rows;
    rows.push_back({"empty_twelve_bytes", header_bytes(0, 0), 0, 0, false});
    {
        Bytes d = header_bytes(0xCC, 0);
        // Four zero bytes make room for the checksum, which with_crc then fills in.
        append(d, {0, 0, 0, 0});
        rows.push_back({"crc_sixteen_bytes", with_crc(d), 0, 0, true});
    }
    {
        // Flag value 2 does not announce a checksum, so the command is read directly after byte
        // 12.
        Bytes d = header_bytes(2, 1);
        append(d, command_bytes(6, 12, 0));
        rows.push_back({"other_flags_no_crc", d, 1, 0, false});
    }
    {
        Bytes d = header_bytes(0, 1);
        // Of the 24 bytes, 12 are the common header and 8 the acknowledgement fields, which leaves
        // 4 as payload.
        append(d, command_bytes(1, 24, 12));
        rows.push_back({"ack_with_extra_bytes", d, 1, 4, false});
    }
    {
        Bytes d = header_bytes(0, 1);
        // A type without known fixed fields keeps everything after its common header as payload:
        // 20 - 12 = 8.
        append(d, command_bytes(9, 20, 8));
        append(d, {1, 2, 3});  // trailing bytes are ignored
        rows.push_back({"unknown_type_with_payload", d, 1, 8, false});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto parsed = parse_datagram(row.bytes);
        EXPECT_EQ(parsed.commands.size(), row.commands);
        EXPECT_EQ(parsed.header.crc.has_value(), row.has_crc);
        EXPECT_EQ(parsed.header.challenge, 0xAABBCCDDU);
        // The rows without commands have no first element to look at.
        if (row.commands > 0) {
            EXPECT_EQ(parsed.commands[0].payload.size(), row.first_payload);
        }
    }
}

// Three different header layouts: 12 bytes for the reliable command, 16 with the unreliable
// sequence number and 32 with the fragment fields. The size check in the round trip relies on
// exactly these three and their payloads of 3, 1 and 100 bytes.
std::vector<EnetCommand> sample_commands() {
    using testing::make_command;
    std::vector<EnetCommand> commands;
    commands.push_back(make_command(EnetCommandType::SendReliable, 0, 1, 7, {1, 2, 3}));
    auto unreliable = make_command(EnetCommandType::SendUnreliable, 1, 0, 7, {9});
    unreliable.header.unreliable_seq = 3;
    commands.push_back(std::move(unreliable));
    auto fragment = make_command(EnetCommandType::SendFragment, 1, 1, 8, Bytes(100, 0x42));
    fragment.header.fragment_start_seq = 8;
    fragment.header.fragment_count = 4;
    fragment.header.fragment_number = 0;
    fragment.header.total_length = 4000;
    fragment.header.fragment_offset = 0;
    commands.push_back(std::move(fragment));
    return commands;
}

TEST(BuildDatagram, RoundTripsWithAndWithoutCrc) {
    for (std::uint8_t flags : {std::uint8_t{0}, kFlagsCrc}) {
        SCOPED_TRACE(int{flags});
        const auto commands = sample_commands();
        EnetDatagramHeader header;
        header.peer_id = 0x1234;
        header.flags = flags;
        header.sent_time = 0xCAFEBABE;
        header.challenge = 0x12345678;
        DatagramBuffer out{};
        const auto size = build_datagram(header, commands, out);
        // The builder derives the command count from the list; the header passed in has no say in
        // it.
        EXPECT_EQ(out[3], 3);
        // Without a checksum this is 12 + 15 + 17 + 132 = 176, and with one 180.
        const std::size_t expected_size = 12 + (flags ? 4 : 0) + (12 + 3) + (16 + 1) + (32 + 100);
        ASSERT_EQ(size, expected_size);
        const auto parsed = parse_datagram(std::span<const std::uint8_t>(out.data(), size));
        EXPECT_EQ(parsed.header.peer_id, header.peer_id);
        EXPECT_EQ(parsed.header.sent_time, header.sent_time);
        EXPECT_EQ(parsed.header.challenge, header.challenge);
        EXPECT_EQ(parsed.header.crc.has_value(), flags == kFlagsCrc);
        ASSERT_EQ(parsed.commands.size(), commands.size());
        for (std::size_t i = 0; i < commands.size(); ++i) {
            auto expected = commands[i].header;
            // The builder works out the length field and the source commands never set it, so it
            // is filled in before the headers are compared. For the first command it is 12 + 3 =
            // 15.
            expected.length = static_cast<std::uint32_t>(command_length(commands[i]));
            EXPECT_EQ(parsed.commands[i].header, expected);
            // With both end iterators given, payloads of different size also compare unequal.
            EXPECT_TRUE(std::equal(
                parsed.commands[i].payload.span().begin(), parsed.commands[i].payload.span().end(),
                commands[i].payload.span().begin(), commands[i].payload.span().end()));
        }
    }
}

TEST(BuildDatagram, RefusesEncryptionAndOverflow) {
    DatagramBuffer out{};
    EnetDatagramHeader encrypted;
    encrypted.flags = 1;
    try {
        build_datagram(encrypted, {}, out);
        ADD_FAILURE() << "built";
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "ENet: encrypted datagram to be created but not supported");
    }
    std::vector<EnetCommand> too_big;
    // One byte more than fits: 12 + 12 + 1177 = 1201.
    too_big.push_back(
        testing::make_command(EnetCommandType::SendReliable, 0, 1, 1, Bytes(1177, 0)));
    try {
        build_datagram(EnetDatagramHeader{}, too_big, out);
        ADD_FAILURE() << "built";
    } catch (const std::out_of_range& e) {
        // The message is part of the contract, so an out_of_range with other wording fails here.
        EXPECT_STREQ(e.what(), "invalid array<T, N> subscript");
    }
    // 12 + 12 + 1176 = 1200 bytes fits exactly.
    too_big[0].payload = PayloadBuffer(std::size_t{1176});
    EXPECT_EQ(build_datagram(EnetDatagramHeader{}, too_big, out), 1200U);
}

TEST(PayloadPool, EachBlockSizeKeepsAtMostItsCapacityOfFreeBlocks) {
    const struct {
        std::size_t payload;
        std::size_t block;
        std::size_t capacity;
        std::size_t (*free_blocks)();
    } rows[] = {
        {64, kSmallPayloadBlockSize, kSmallPayloadPoolCapacity, payload_pool_free_small_blocks},
        {kSmallPayloadBlockSize, kSmallPayloadBlockSize, kSmallPayloadPoolCapacity,
         payload_pool_free_small_blocks},
        {kSmallPayloadBlockSize + 1, kPayloadBlockSize, kPayloadPoolCapacity,
         payload_pool_free_blocks},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.payload);
        {
            std::vector<PayloadBuffer> blocks;
            for (std::size_t i = 0; i < row.capacity + 100; ++i)
                blocks.emplace_back(row.payload);
            EXPECT_TRUE(std::all_of(blocks.begin(), blocks.end(), [&](const PayloadBuffer& b) {
                return b.footprint() == row.block;
            }));
        }
        EXPECT_EQ(row.free_blocks(), row.capacity);
    }
    // A reused block comes back zero-filled when asked for zeros.
    for (const std::size_t size : {kSmallPayloadBlockSize, kPayloadBlockSize}) {
        { PayloadBuffer dirty(Bytes(size, 0xFF)); }
        PayloadBuffer clean(size);
        EXPECT_TRUE(std::all_of(clean.span().begin(), clean.span().end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
    // Larger payloads are exact heap arrays.
    EXPECT_EQ(PayloadBuffer(std::size_t{5000}).footprint(), 5000U);
}

}  // namespace
}  // namespace tarko::enet
