#include "ser/gp_binary_v18.hpp"

#include <type_traits>

#include "ser/gp_binary_v18_detail.hpp"
#include "ser/init_layout.hpp"

namespace tarko::ser {

using namespace v18::detail;

namespace {

constexpr std::uint8_t kEncryptedFlag = 0x80;

// Operation responses send an empty debug message as none; disconnect
// messages send it whenever it is present.
Status put_response(Bytes& out, const OperationResponseMessage& response) {
    put_u8(out, response.operation_code);
    put_le<std::int16_t>(out, response.return_code);
    if (response.debug_message && !response.debug_message->empty()) {
        TARKO_TRY(v18::encode_string_or_null(out, response.debug_message));
    } else {
        put_u8(out, v18::kNull);
    }
    return v18::encode_parameters(out, response.parameters, 0);
}

Status put_payload(Bytes& out, const ProtocolMessage& message) {
    return std::visit(
        [&out](const auto& m) -> Status {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, InitMessage>) {
                write_init_payload(out, m);
                return {};
            } else if constexpr (std::is_same_v<M, InitResponseMessage>) {
                put_u8(out, 0);
                return {};
            } else if constexpr (std::is_base_of_v<OperationRequestMessage, M>) {
                put_u8(out, m.operation_code);
                return v18::encode_parameters(out, m.parameters, 0);
            } else if constexpr (std::is_base_of_v<OperationResponseMessage, M>) {
                return put_response(out, m);
            } else if constexpr (std::is_same_v<M, EventMessage>) {
                put_u8(out, m.code);
                return v18::encode_parameters(out, m.parameters, 0);
            } else if constexpr (std::is_same_v<M, DisconnectMessage>) {
                put_le<std::int16_t>(out, m.code);
                TARKO_TRY(v18::encode_string_or_null(out, m.debug_message));
                return v18::encode_parameters(out, m.parameters, 0);
            } else if constexpr (std::is_same_v<M, PayloadMessage>) {
                return v18::encode_value(out, m.value, 0);
            } else {
                static_assert(std::is_same_v<M, RawMessage>);
                out.insert(out.end(), m.bytes.begin(), m.bytes.end());
                return {};
            }
        },
        message);
}

template <class Response>
Result<Response> read_response(ValueReader& reader) {
    Response response;
    TARKO_ASSIGN(code, reader.read_u8());
    TARKO_ASSIGN(return_code, reader.read_le<std::int16_t>());
    TARKO_ASSIGN(debug, v18::decode_string_or_null(reader));
    TARKO_ASSIGN(parameters, v18::decode_parameters(reader, 0));
    response.operation_code = code;
    response.return_code = return_code;
    response.debug_message = std::move(debug);
    response.parameters = std::move(parameters);
    return response;
}

template <class Request>
Result<Request> read_request(ValueReader& reader) {
    Request request;
    TARKO_ASSIGN(code, reader.read_u8());
    TARKO_ASSIGN(parameters, v18::decode_parameters(reader, 0));
    request.operation_code = code;
    request.parameters = std::move(parameters);
    return request;
}

Result<ProtocolMessage> read_payload(MessageKind kind, ValueReader& reader) {
    switch (kind) {
        case MessageKind::Init: {
            const auto payload = reader.rest();
            if (payload.size() != kInitPayloadSize) {
                return invalid("init payload must be 39 bytes");
            }
            (void)reader.read_span(kInitPayloadSize);
            return ProtocolMessage(
                read_init_payload(std::span<const std::uint8_t, kInitPayloadSize>(payload)));
        }
        case MessageKind::InitResponse:
            // Zero or one byte, its value ignored.
            if (reader.remaining() == 1) {
                (void)reader.read_u8();
            }
            return ProtocolMessage(InitResponseMessage{});
        case MessageKind::OperationRequest: {
            TARKO_ASSIGN(request, read_request<OperationRequestMessage>(reader));
            return ProtocolMessage(std::move(request));
        }
        case MessageKind::OperationResponse: {
            TARKO_ASSIGN(response, read_response<OperationResponseMessage>(reader));
            return ProtocolMessage(std::move(response));
        }
        case MessageKind::Event: {
            EventMessage event;
            TARKO_ASSIGN(code, reader.read_u8());
            TARKO_ASSIGN(parameters, v18::decode_parameters(reader, 0));
            event.code = code;
            event.parameters = std::move(parameters);
            return ProtocolMessage(std::move(event));
        }
        case MessageKind::Disconnect: {
            DisconnectMessage disconnect;
            TARKO_ASSIGN(code, reader.read_le<std::int16_t>());
            TARKO_ASSIGN(debug, v18::decode_string_or_null(reader));
            TARKO_ASSIGN(parameters, v18::decode_parameters(reader, 0));
            disconnect.code = code;
            disconnect.debug_message = std::move(debug);
            disconnect.parameters = std::move(parameters);
            return ProtocolMessage(std::move(disconnect));
        }
        case MessageKind::InternalOperationRequest: {
            TARKO_ASSIGN(request, read_request<InternalOperationRequest>(reader));
            return ProtocolMessage(std::move(request));
        }
        case MessageKind::InternalOperationResponse: {
            TARKO_ASSIGN(response, read_response<InternalOperationResponse>(reader));
            return ProtocolMessage(std::move(response));
        }
        case MessageKind::Payload: {
            TARKO_ASSIGN(value, v18::decode_value(reader, 0));
            return ProtocolMessage(PayloadMessage{std::move(value)});
        }
        case MessageKind::Raw: {
            const auto rest = reader.rest();
            (void)reader.read_span(rest.size());
            return ProtocolMessage(RawMessage{Bytes(rest.begin(), rest.end())});
        }
    }
    return Error(ErrorCode::Unsupported, "unsupported GpBinaryV18 kind");
}

constexpr const char* kTrailingBytes[kMessageKindCount] = {
    "Init packet has trailing bytes",
    "InitResponse packet has trailing bytes",
    "Operation packet has trailing bytes",
    "OperationResponse packet has trailing bytes",
    "Event packet has trailing bytes",
    "DisconnectMessage packet has trailing bytes",
    "InternalOperationRequest packet has trailing bytes",
    "InternalOperationResponse packet has trailing bytes",
    "Message packet has trailing bytes",
    "",  // raw takes everything
};

}  // namespace

Status GpBinaryV18::encode_message_to(Bytes& out, const MessageEnvelope& envelope) const {
    const auto kind = envelope.kind();
    put_u8(out, kMagic);
    put_u8(out, static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) |
                                          (envelope.encrypted ? kEncryptedFlag : 0)));
    const std::size_t payload_at = out.size();
    if (auto written = put_payload(out, envelope.message); !written) {
        return std::move(written).error();
    }
    if (envelope.encrypted) {
        const std::span<const std::uint8_t> payload(out.data() + payload_at,
                                                    out.size() - payload_at);
        TARKO_ASSIGN(sealed, encrypt_payload(kind, true, payload));
        out.resize(payload_at);
        out.insert(out.end(), sealed.begin(), sealed.end());
    }
    return {};
}

Result<Bytes> GpBinaryV18::encode_message(const MessageEnvelope& envelope) const {
    Bytes out;
    out.reserve(128);
    TARKO_TRY(encode_message_to(out, envelope));
    return out;
}

Result<MessageEnvelope> GpBinaryV18::decode_message(std::span<const std::uint8_t> packet) const {
    if (packet.size() < 2) {
        return Error(ErrorCode::PacketTooShort, "GpBinaryV18 packet too short");
    }
    if (packet[0] != kMagic) {
        return Error(ErrorCode::BadMagic, "GpBinaryV18 bad magic");
    }
    const std::uint8_t kind_number = packet[1] & 0x7F;
    if (kind_number >= kMessageKindCount) {
        return Error(ErrorCode::Unsupported, "unsupported GpBinaryV18 kind");
    }
    const auto kind = static_cast<MessageKind>(kind_number);
    const bool encrypted = (packet[1] & kEncryptedFlag) != 0;

    std::span<const std::uint8_t> payload = packet.subspan(2);
    Bytes opened;
    if (encrypted) {
        TARKO_ASSIGN(plain, decrypt_payload(kind, true, payload));
        opened = std::move(plain);
        payload = opened;
    }

    ValueReader reader(payload);
    TARKO_ASSIGN(message, read_payload(kind, reader));
    if (kind != MessageKind::Raw && !reader.at_end()) {
        return invalid(kTrailingBytes[kind_number]);
    }
    return MessageEnvelope{std::move(message), encrypted};
}

Status GpBinaryV18::encode_value(Bytes& out, const Value& value, std::size_t depth) const {
    return v18::encode_value(out, value, depth);
}

Result<Value> GpBinaryV18::decode_value(ValueReader& reader, std::size_t depth) const {
    return v18::decode_value(reader, depth);
}

}  // namespace tarko::ser
