#include "cluster/cluster_frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cluster/heartbeat.hpp"
#include "server/protocol/wire_codes.hpp"

namespace server::cluster {
namespace {

using tarko::ser::Bytes;
using tarko::ser::EventMessage;
using tarko::ser::Value;

EventMessage sample_record() {
    EventMessage record;
    record.code = 0;
    record.parameters[param::kGameId] = Value(std::string("room"));
    record.parameters[param::kLobbyType] = Value(std::uint8_t{0});
    return record;
}

TEST(ClusterFrame, RoundTripsTheNodeAndTheRecord) {
    Bytes frame;
    ASSERT_TRUE(append_frame(frame, "node-b", sample_record()));
    // The sender can be read from the raw bytes before the message in them is decoded.
    EXPECT_EQ(frame_node(frame), "node-b");
    auto decoded = decode_frame(frame);
    // Stops the test when decoding failed, because the lines below dereference the result.
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->node, "node-b");
    EXPECT_EQ(decoded->event, sample_record());
}

TEST(ClusterFrame, TheMessageIsFramedAsOnTheIpcChannel) {
    Bytes frame;
    EventMessage empty;
    empty.code = 2;
    ASSERT_TRUE(append_frame(frame, "a", empty));
    // magic, name length, name, big-endian length 8, then the IPC message:
    // 0xF5, kind 4 (event), not encrypted, code 2, no parameters.
    const Bytes expected = {0xC1, 1, 'a', 0, 0, 0, 8, 0xF5, 4, 0, 2, 0, 0, 0, 0};
    // The length field counts the message alone: 3 bytes up to the name's end, 4 bytes of length,
    // then the 8 bytes from 0xF5 on, 15 in all.
    EXPECT_EQ(frame, expected);
}

TEST(ClusterFrame, RefusesNodeNamesThatDoNotFit) {
    // One byte is already in the buffer, so a refused call that cleared or extended it would show.
    Bytes frame = {7};
    EXPECT_FALSE(append_frame(frame, "", sample_record()));
    // The name's length is a single byte in the frame, so 255 is the largest it can state and 256
    // is the first size refused.
    EXPECT_FALSE(append_frame(frame, std::string(256, 'n'), sample_record()));
    EXPECT_EQ(frame, Bytes{7}) << "a refused frame leaves the buffer as it was";
}

struct BadFrame {
    const char* name;
    Bytes bytes;
    const char* reason;  // start of the error text
};

class ClusterFrameBad : public testing::TestWithParam<BadFrame> {};

TEST_P(ClusterFrameBad, IsRefusedWithAReason) {
    auto decoded = decode_frame(GetParam().bytes);
    ASSERT_FALSE(decoded);
    // rfind with position 0 can match only at the start, so this is a prefix test and the rest of
    // the error text may change freely.
    EXPECT_EQ(decoded.error().rfind(GetParam().reason, 0), 0U) << decoded.error();
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ClusterFrameBad,
    testing::Values(
        BadFrame{"Empty", {}, "not a cluster record"},
        BadFrame{"Garbage", {'h', 'i'}, "not a cluster record"},
        BadFrame{"EmptyNodeName", {0xC1, 0, 0, 0, 0, 0}, "empty node name"},
        BadFrame{"NameLongerThanFrame", {0xC1, 9, 'a'}, "truncated header"},
        BadFrame{"LengthBeyondFrame", {0xC1, 1, 'a', 0, 0, 0, 9, 0xF5, 4, 0}, "message length 9"},
        BadFrame{"TrailingBytes", {0xC1, 1, 'a', 0, 0, 0, 1, 0xF5, 4}, "message length 1"},
        BadFrame{"HugeLength", {0xC1, 1, 'a', 0xFF, 0xFF, 0xFF, 0xFF}, "message length"},
        BadFrame{"BadIpcMagic", {0xC1, 1, 'a', 0, 0, 0, 3, 0xF4, 4, 0}, "message does not decode"},
        BadFrame{"NotAnEvent", {0xC1, 1, 'a', 0, 0, 0, 3, 0xF5, 1, 0}, "message is not a record"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Heartbeat, RoundTripsAndRefusesMismatchedLists) {
    Heartbeat heartbeat;
    heartbeat.servers = {{"10.0.0.2:5056", 5056, 3}, {"10.0.0.2:5057", 5057, 0}};
    heartbeat.players = 3;
    heartbeat.games = 2;
    const auto record = heartbeat_record(heartbeat);
    EXPECT_EQ(read_heartbeat(record), heartbeat);

    auto broken = record;
    // Parameter 2 runs parallel to the two servers; one entry for two servers must be refused.
    broken.parameters[2] = Value(std::vector<std::int32_t>{5056});
    EXPECT_FALSE(read_heartbeat(broken));
    broken = record;
    // The count fits again, but 70000 is above 65535, the highest port.
    broken.parameters[2] = Value(std::vector<std::int32_t>{5056, 70000});
    EXPECT_FALSE(read_heartbeat(broken));
    broken = record;
    broken.parameters[4] = Value(std::string("many"));
    EXPECT_FALSE(read_heartbeat(broken));
}

}  // namespace
}  // namespace server::cluster
