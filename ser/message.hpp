#pragma once
// The message records that travel between clients and the server. The
// ProtocolMessage alternative index is the kind number of the packet header.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ser/value.hpp"

namespace tarko::ser {

// The four parts of the client version are numbered by their wire position.
struct ClientVersion {
    std::uint8_t part1{4};  // 3 bits on the wire
    std::uint8_t part2{1};  // 4 bits on the wire
    std::uint8_t part3{6};
    std::uint8_t part4{8};
    friend bool operator==(const ClientVersion&, const ClientVersion&) = default;
};

// The client's first message: protocol version, client fields, application id.
struct InitMessage {
    static constexpr std::size_t kAppIdField = 32;

    std::uint8_t protocol_major{1};
    std::uint8_t protocol_minor{8};
    std::uint8_t client_kind{15};  // 7 bits on the wire
    bool client_flag{false};
    ClientVersion client_version;
    std::string app_id;  // at most 32 bytes travel
    friend bool operator==(const InitMessage&, const InitMessage&) = default;
};

struct InitResponseMessage {
    friend bool operator==(const InitResponseMessage&, const InitResponseMessage&) = default;
};

struct DisconnectMessage {
    std::int16_t code{0};
    std::optional<std::string> debug_message;
    ParameterMap parameters;
    friend bool operator==(const DisconnectMessage&, const DisconnectMessage&) = default;
};

// Requests and responses of the protocol layer itself (key exchange, ping,
// transport information). Same fields as their public counterparts; only the
// kind on the wire differs.
struct InternalOperationRequest : OperationRequestMessage {
    friend bool operator==(const InternalOperationRequest&,
                           const InternalOperationRequest&) = default;
};

struct InternalOperationResponse : OperationResponseMessage {
    friend bool operator==(const InternalOperationResponse&,
                           const InternalOperationResponse&) = default;
};

// One free-standing Value.
struct PayloadMessage {
    Value value;
    friend bool operator==(const PayloadMessage&, const PayloadMessage&) = default;
};

// Bytes carried verbatim.
struct RawMessage {
    Bytes bytes;
    friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

enum class MessageKind : std::uint8_t {
    Init = 0,
    InitResponse = 1,
    OperationRequest = 2,
    OperationResponse = 3,
    Event = 4,
    Disconnect = 5,
    InternalOperationRequest = 6,
    InternalOperationResponse = 7,
    Payload = 8,
    Raw = 9,
};

inline constexpr std::uint8_t kMessageKindCount = 10;

// The index is the message kind.
using ProtocolMessage =
    std::variant<InitMessage, InitResponseMessage, OperationRequestMessage,
                 OperationResponseMessage, EventMessage, DisconnectMessage,
                 InternalOperationRequest, InternalOperationResponse, PayloadMessage, RawMessage>;

// A message with its encryption flag: on decoding whether the packet arrived
// encrypted, on encoding whether it should be.
struct MessageEnvelope {
    ProtocolMessage message;
    bool encrypted{false};

    MessageKind kind() const noexcept { return static_cast<MessageKind>(message.index()); }
    friend bool operator==(const MessageEnvelope&, const MessageEnvelope&) = default;
};

}  // namespace tarko::ser
