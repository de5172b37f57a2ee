/*
 * Writes and reads the frames that carry one record between nodes. append_frame() builds a frame
 * at the end of a caller's buffer, and decode_frame() checks a received one from front to back
 * before decoding its message. frame_node() reads just the sender's name, which lets a receiver
 * skip a frame cheaply.
 */
#include "cluster/cluster_frame.hpp"

#include <variant>

#include <fmt/format.h>

#include "ser/ipc_binary_protocol.hpp"

namespace server::cluster {
namespace {

constexpr std::size_t kHeader = 2;
constexpr std::size_t kLengthPrefix = 4;

}  // namespace

tarko::ser::Result<void, std::string> append_frame(tarko::ser::Bytes& out, std::string_view node,
                                                   const tarko::ser::EventMessage& event) {
    if (node.empty() || node.size() > 255)
        return std::string("node name must be 1 to 255 bytes");
    // The buffer may already hold other data, so a failure cuts it back to this size and no
    // further.
    const std::size_t start = out.size();
    out.push_back(kFrameMagic);
    out.push_back(static_cast<std::uint8_t>(node.size()));
    out.insert(out.end(), node.begin(), node.end());
    const std::size_t length_at = out.size();
    // The message length is unknown until it is encoded, so its four bytes are reserved here and
    // filled in last.
    out.resize(length_at + kLengthPrefix);
    if (auto encoded = tarko::ser::ipc_binary_protocol().encode_message_to(
            out, tarko::ser::MessageEnvelope{event});
        !encoded) {
        out.resize(start);
        return "record does not encode: " + encoded.error().message;
    }
    const std::size_t length = out.size() - length_at - kLengthPrefix;
    // The limit covers the whole frame, header and name included, as decode_frame() checks it.
    if (out.size() - start > kMaxFrameSize) {
        out.resize(start);
        return fmt::format("record of {} bytes is too large", length);
    }
    // Highest byte first: a length of 300 is written as 0, 0, 1, 44.
    out[length_at] = static_cast<std::uint8_t>(length >> 24);
    out[length_at + 1] = static_cast<std::uint8_t>(length >> 16);
    out[length_at + 2] = static_cast<std::uint8_t>(length >> 8);
    out[length_at + 3] = static_cast<std::uint8_t>(length);
    return {};
}

// The view points into `frame` and lives no longer than its bytes. A wrong magic byte or a zero
// name length also gives an empty view.
std::string_view frame_node(std::span<const std::uint8_t> frame) {
    if (frame.size() < kHeader || frame[0] != kFrameMagic || frame[1] == 0 ||
        frame.size() < kHeader + frame[1])
        return {};
    return {reinterpret_cast<const char*>(frame.data() + kHeader), frame[1]};
}

tarko::ser::Result<ClusterRecord, std::string> decode_frame(std::span<const std::uint8_t> frame) {
    if (frame.size() > kMaxFrameSize)
        return fmt::format("frame of {} bytes is too large", frame.size());
    if (frame.size() < kHeader || frame[0] != kFrameMagic)
        return std::string("not a cluster record (bad magic)");
    const std::size_t name_length = frame[1];
    if (name_length == 0)
        return std::string("empty node name");
    if (frame.size() < kHeader + name_length + kLengthPrefix)
        return std::string("truncated header");
    ClusterRecord record;
    record.node.assign(reinterpret_cast<const char*>(frame.data() + kHeader), name_length);
    const auto* p = frame.data() + kHeader + name_length;
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) |
                               (std::size_t{p[2]} << 8) | std::size_t{p[3]};
    const std::size_t body_at = kHeader + name_length + kLengthPrefix;
    // The check above keeps this subtraction from wrapping. With a two-byte name the message
    // starts at 8, so a 20-byte frame must state 12; missing and trailing bytes are both refused.
    if (length != frame.size() - body_at)
        return fmt::format("message length {} does not match the {} bytes that follow", length,
                           frame.size() - body_at);
    auto decoded = tarko::ser::ipc_binary_protocol().decode_message(frame.subspan(body_at));
    if (!decoded)
        return "message does not decode: " + decoded.error().message;
    auto* event = std::get_if<tarko::ser::EventMessage>(&decoded->message);
    if (event == nullptr)
        return std::string("message is not a record");
    record.event = std::move(*event);
    return record;
}

}  // namespace server::cluster
