#pragma once
// In-memory form of transport commands and datagram headers.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "enet/payload_buffer.hpp"

namespace tarko::enet {

inline constexpr std::size_t kMaxDatagramSize = 1200;
inline constexpr std::size_t kDatagramHeaderSize = 12;
inline constexpr std::size_t kCrcFieldSize = 4;
inline constexpr std::size_t kCommandHeaderSize = 12;
inline constexpr std::size_t kAckCommandSize = 20;
inline constexpr std::uint8_t kControlChannel = 0xFF;
inline constexpr std::uint8_t kFlagsCrc = 0xCC;
inline constexpr std::uint8_t kFlagsEncrypted = 0x01;
inline constexpr std::uint8_t kCommandFlagReliable = 0x01;
inline constexpr std::uint8_t kCommandFlagUnsequenced = 0x02;
inline constexpr std::uint8_t kDefaultReserved = 4;
inline constexpr std::size_t kConnectPayloadSize = 32;

enum class EnetCommandType : std::uint8_t {
    Ack = 1,
    Connect = 2,
    VerifyConnect = 3,
    Disconnect = 4,
    Ping = 5,
    SendReliable = 6,
    SendUnreliable = 7,
    SendFragment = 8,
    SendUnsequenced = 11,
    SendReliableUnsequenced = 14,
    SendUnsequencedFragment = 15,
    AckUnsequenced = 16,
};

constexpr std::uint8_t to_wire(EnetCommandType type) {
    return static_cast<std::uint8_t>(type);
}

struct EnetDatagramHeader {
    std::uint16_t peer_id = 0;
    std::uint8_t flags = 0;
    std::uint8_t command_count = 0;
    std::uint32_t sent_time = 0;
    std::uint32_t challenge = 0;
    std::optional<std::uint32_t> crc;

    bool operator==(const EnetDatagramHeader&) const = default;
};

struct EnetCommandHeader {
    std::uint8_t type = 0;
    std::uint8_t channel = 0;
    std::uint8_t flags = 0;
    std::uint8_t reserved = kDefaultReserved;
    std::uint32_t length = 0;  // as read from the wire; recomputed when building
    std::uint32_t reliable_seq = 0;
    std::uint32_t ack_reliable_seq = 0;
    std::uint32_t ack_sent_time = 0;
    std::uint32_t unreliable_seq = 0;
    std::uint32_t unsequenced_group = 0;
    std::uint32_t fragment_start_seq = 0;
    std::uint32_t fragment_count = 0;
    std::uint32_t fragment_number = 0;
    std::uint32_t total_length = 0;
    std::uint32_t fragment_offset = 0;

    bool is(EnetCommandType t) const { return type == to_wire(t); }
    bool operator==(const EnetCommandHeader&) const = default;
};

struct EnetCommand {
    EnetCommandHeader header;
    PayloadBuffer payload;
};

class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CRCError : public ProtocolError {
public:
    using ProtocolError::ProtocolError;
};

// A piece of a fragmented message, sequenced or not.
constexpr bool is_fragment(std::uint8_t type) {
    return type == to_wire(EnetCommandType::SendFragment) ||
           type == to_wire(EnetCommandType::SendUnsequencedFragment);
}

// Size of the fixed fields that follow the 12-byte header for this type.
std::size_t fixed_fields_size(std::uint8_t type);

// 12 + fixed fields of the type + payload length.
std::size_t command_length(const EnetCommandHeader& header, std::size_t payload_size);
inline std::size_t command_length(const EnetCommand& command) {
    return command_length(command.header, command.payload.size());
}

}  // namespace tarko::enet
