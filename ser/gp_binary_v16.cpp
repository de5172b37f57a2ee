#include "ser/gp_binary_v16.hpp"

#include <type_traits>

#include "ser/codec_support.hpp"
#include "ser/gp_binary_v16_values.hpp"
#include "ser/init_layout.hpp"

namespace tarko::ser {

namespace v16 = gp_binary_v16;

namespace {

constexpr std::uint8_t kEncryptedFlag = 0x80;
constexpr std::size_t kInitPacketSize = 2 + kInitPayloadSize;

Error invalid(const char* text) {
    return Error(ErrorCode::Invalid, text);
}

// Init, InitResponse and Disconnect go out in clear even when encryption is
// asked for: the client may not hold a key yet (or any more).
bool encryption_dropped(MessageKind kind) {
    return kind == MessageKind::Init || kind == MessageKind::InitResponse ||
           kind == MessageKind::Disconnect;
}

// `s` and the text whenever present (also when empty), `*` when absent.
Status put_debug_message(Bytes& out, const std::optional<std::string>& text) {
    if (!text) {
        out.push_back(v16::kNull);
        return {};
    }
    out.push_back(v16::kString);
    return v16::encode_string(out, *text);
}

Result<std::optional<std::string>> read_debug_message(ValueReader& reader,
                                                      const char* bad_type_text) {
    TARKO_ASSIGN(type, reader.read_u8());
    if (type == 0 || type == v16::kNull) {
        return std::optional<std::string>();
    }
    if (type != v16::kString) {
        return invalid(bad_type_text);
    }
    TARKO_ASSIGN(text, v16::decode_string(reader));
    return std::optional<std::string>(std::move(text));
}

Status put_payload(Bytes& out, const ProtocolMessage& message) {
    return std::visit(
        [&out](const auto& m) -> Status {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, InitMessage>) {
                write_init_payload(out, m);
                return {};
            } else if constexpr (std::is_same_v<M, InitResponseMessage>) {
                return {};
            } else if constexpr (std::is_base_of_v<OperationRequestMessage, M>) {
                out.push_back(m.operation_code);
                return v16::encode_parameters(out, m.parameters, 0);
            } else if constexpr (std::is_base_of_v<OperationResponseMessage, M>) {
                out.push_back(m.operation_code);
                codec::put_be<std::int16_t>(out, m.return_code);
                TARKO_TRY(put_debug_message(out, m.debug_message));
                return v16::encode_parameters(out, m.parameters, 0);
            } else if constexpr (std::is_same_v<M, EventMessage>) {
                out.push_back(m.code);
                return v16::encode_parameters(out, m.parameters, 0);
            } else if constexpr (std::is_same_v<M, DisconnectMessage>) {
                codec::put_be<std::int16_t>(out, m.code);
                TARKO_TRY(put_debug_message(out, m.debug_message));
                return v16::encode_parameters(out, m.parameters, 0);
            } else if constexpr (std::is_same_v<M, PayloadMessage>) {
                return v16::encode_value(out, m.value, 0);
            } else {
                static_assert(std::is_same_v<M, RawMessage>);
                codec::put_bytes(out, m.bytes.data(), m.bytes.size());
                return {};
            }
        },
        message);
}

template <class Request>
Result<ProtocolMessage> read_request(ValueReader& reader) {
    Request request;
    TARKO_ASSIGN(code, reader.read_u8());
    TARKO_ASSIGN(parameters, v16::decode_parameters(reader, 0));
    if (!reader.at_end()) {
        return invalid("operation extra bytes");
    }
    request.operation_code = code;
    request.parameters = std::move(parameters);
    return ProtocolMessage(std::move(request));
}

template <class Response>
Result<ProtocolMessage> read_response(ValueReader& reader) {
    Response response;
    TARKO_ASSIGN(code, reader.read_u8());
    TARKO_ASSIGN(return_code, reader.read_be<std::int16_t>());
    TARKO_ASSIGN(debug, read_debug_message(reader, "invalid debug type"));
    TARKO_ASSIGN(parameters, v16::decode_parameters(reader, 0));
    if (!reader.at_end()) {
        return invalid("operation response extra bytes");
    }
    response.operation_code = code;
    response.return_code = return_code;
    response.debug_message = std::move(debug);
    response.parameters = std::move(parameters);
    return ProtocolMessage(std::move(response));
}

Result<ProtocolMessage> read_payload(MessageKind kind, std::span<const std::uint8_t> payload) {
    ValueReader reader(payload);
    switch (kind) {
        case MessageKind::Init:
            // The packet size was checked before decryption could matter.
            return ProtocolMessage(
                read_init_payload(std::span<const std::uint8_t, kInitPayloadSize>(payload)));
        case MessageKind::InitResponse:
            if (payload.size() > 1 || (payload.size() == 1 && payload[0] != 0)) {
                return invalid("initresponse must have no payload");
            }
            return ProtocolMessage(InitResponseMessage{});
        case MessageKind::OperationRequest:
            return read_request<OperationRequestMessage>(reader);
        case MessageKind::InternalOperationRequest:
            return read_request<InternalOperationRequest>(reader);
        case MessageKind::OperationResponse:
            return read_response<OperationResponseMessage>(reader);
        case MessageKind::InternalOperationResponse:
            return read_response<InternalOperationResponse>(reader);
        case MessageKind::Event: {
            EventMessage event;
            TARKO_ASSIGN(code, reader.read_u8());
            TARKO_ASSIGN(parameters, v16::decode_parameters(reader, 0));
            if (!reader.at_end()) {
                return invalid("event extra bytes");
            }
            event.code = code;
            event.parameters = std::move(parameters);
            return ProtocolMessage(std::move(event));
        }
        case MessageKind::Disconnect: {
            DisconnectMessage disconnect;
            TARKO_ASSIGN(code, reader.read_be<std::int16_t>());
            TARKO_ASSIGN(debug,
                               read_debug_message(reader, "disconnect invalid message type"));
            TARKO_ASSIGN(parameters, v16::decode_parameters(reader, 0));
            if (!reader.at_end()) {
                return invalid("disconnect extra bytes");
            }
            disconnect.code = code;
            disconnect.debug_message = std::move(debug);
            disconnect.parameters = std::move(parameters);
            return ProtocolMessage(std::move(disconnect));
        }
        case MessageKind::Payload: {
            TARKO_ASSIGN(value, v16::decode_value(reader, 0));
            if (!reader.at_end()) {
                return invalid("message extra bytes");
            }
            return ProtocolMessage(PayloadMessage{std::move(value)});
        }
        case MessageKind::Raw:
            return ProtocolMessage(RawMessage{Bytes(payload.begin(), payload.end())});
    }
    return Error(ErrorCode::Unsupported, "unsupported message kind");
}

}  // namespace

Status GpBinaryV16::encode_message_to(Bytes& out, const MessageEnvelope& envelope) const {
    const auto kind = envelope.kind();
    const bool encrypted = envelope.encrypted && !encryption_dropped(kind);
    out.push_back(kMagic);
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) |
                                            (encrypted ? kEncryptedFlag : 0)));
    const std::size_t payload_at = out.size();
    TARKO_TRY(put_payload(out, envelope.message));
    if (encrypted) {
        const std::span<const std::uint8_t> payload(out.data() + payload_at,
                                                    out.size() - payload_at);
        TARKO_ASSIGN(sealed, encrypt_payload(kind, true, payload));
        out.resize(payload_at);
        codec::put_bytes(out, sealed.data(), sealed.size());
    }
    return {};
}

Result<Bytes> GpBinaryV16::encode_message(const MessageEnvelope& envelope) const {
    Bytes out;
    out.reserve(128);
    TARKO_TRY(encode_message_to(out, envelope));
    return out;
}

Result<MessageEnvelope> GpBinaryV16::decode_message(std::span<const std::uint8_t> packet) const {
    if (packet.size() <= 1) {
        return Error(ErrorCode::PacketTooShort, "packet too short");
    }
    if (packet[0] != kMagic) {
        return Error(ErrorCode::BadMagic, "bad magic");
    }
    const std::uint8_t kind_number = packet[1] & 0x7F;
    const bool encrypted = (packet[1] & kEncryptedFlag) != 0;
    const auto kind = static_cast<MessageKind>(kind_number);
    std::span<const std::uint8_t> payload = packet.subspan(2);
    Bytes decrypted;
    if (encrypted) {
        TARKO_ASSIGN(plain, decrypt_payload(kind, true, payload));
        decrypted = std::move(plain);
        payload = decrypted;
    }
    if (kind_number >= kMessageKindCount) {
        return Error(ErrorCode::Unsupported, "unsupported message kind");
    }
    if (kind == MessageKind::Init && packet.size() != kInitPacketSize) {
        return invalid("init payload must be 39 bytes");
    }
    TARKO_ASSIGN(message, read_payload(kind, payload));
    return MessageEnvelope{std::move(message), encrypted};
}

Status GpBinaryV16::encode_value(Bytes& out, const Value& value, std::size_t depth) const {
    return v16::encode_value(out, value, depth);
}

Result<Value> GpBinaryV16::decode_value(ValueReader& reader, std::size_t depth) const {
    return v16::decode_value(reader, depth);
}

}  // namespace tarko::ser
