#pragma once
// One record on the cluster channel: the name of the node that sent it, then
// the record exactly as it travels on the IPC channel between processes (a
// 4-byte big-endian length and one event message in the IPC binary
// encoding). The node name comes first so that a node can skip its own
// records without decoding them.
//
//   offset 0      1 byte   0xC1
//   offset 1      1 byte   n, the length of the node name (1 to 255)
//   offset 2      n bytes  node name
//   offset 2 + n  4 bytes  big-endian length L of the message
//   offset 6 + n  L bytes  the message; nothing may follow it

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ser/message.hpp"
#include "ser/result.hpp"
#include "ser/value.hpp"

namespace server::cluster {

inline constexpr std::uint8_t kFrameMagic = 0xC1;
// Far above any record we send (one game's lobby properties, a client
// record, a heartbeat); a longer payload is not ours.
inline constexpr std::size_t kMaxFrameSize = 1024U * 1024U;

// Record kinds only nodes exchange; 0 to 2 are the IPC mirror records.
inline constexpr std::uint8_t kHeartbeatKind = 16;
// Opens a node's full state: games of that node not named before the
// matching end are gone.
inline constexpr std::uint8_t kStateBeginKind = 17;
inline constexpr std::uint8_t kStateEndKind = 18;
// Asks every node to publish its full state (sent by a node that may have
// missed records).
inline constexpr std::uint8_t kStateRequestKind = 19;

struct ClusterRecord {
    std::string node;
    tarko::ser::EventMessage event;
};

// Appends the frame of `event` sent by `node` to `out`. An error (and `out`
// as it was) when the node name is empty or longer than 255 bytes, the event
// does not encode, or the frame would exceed kMaxFrameSize.
tarko::ser::Result<void, std::string> append_frame(tarko::ser::Bytes& out, std::string_view node,
                                                   const tarko::ser::EventMessage& event);

// The node name of a frame, without decoding the rest; empty when the frame
// is too short to hold one.
std::string_view frame_node(std::span<const std::uint8_t> frame);

// Decodes a whole frame; the reason when it is not a well-formed record.
tarko::ser::Result<ClusterRecord, std::string> decode_frame(std::span<const std::uint8_t> frame);

}  // namespace server::cluster
