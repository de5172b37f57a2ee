#include "ser/ipc_binary_protocol.hpp"

#include <type_traits>

#include "ser/codec_support.hpp"
#include "ser/ipc_binary_values.hpp"

namespace tarko::ser {

namespace ipc = ipc_binary;

namespace {

Error no_encryption() {
    return Error(ErrorCode::Unsupported, "IPCBinary does not support encryption.");
}

Status put_init(Bytes& out, const InitMessage& init) {
    const auto& version = init.client_version;
    const std::uint8_t fixed[] = {
        init.protocol_major, init.protocol_minor,
        init.client_kind,    static_cast<std::uint8_t>(init.client_flag ? 1 : 0),
        version.part1,       version.part2,
        version.part3,       version.part4};
    codec::put_bytes(out, fixed, sizeof(fixed));
    return ipc::encode_string(out, init.app_id);
}

Result<InitMessage> read_init(ValueReader& reader) {
    TARKO_ASSIGN(fixed, reader.read_span(8));
    TARKO_ASSIGN(app_id, ipc::decode_string(reader));
    InitMessage init;
    init.protocol_major = fixed[0];
    init.protocol_minor = fixed[1];
    init.client_kind = fixed[2];
    init.client_flag = fixed[3] != 0;
    init.client_version = ClientVersion{fixed[4], fixed[5], fixed[6], fixed[7]};
    init.app_id = std::move(app_id);
    return init;
}

Status put_body(Bytes& out, const ProtocolMessage& message) {
    return std::visit(
        [&out](const auto& m) -> Status {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, InitMessage>) {
                return put_init(out, m);
            } else if constexpr (std::is_same_v<M, InitResponseMessage>) {
                return {};
            } else if constexpr (std::is_base_of_v<OperationRequestMessage, M>) {
                out.push_back(m.operation_code);
                return ipc::encode_parameters(out, m.parameters, 0);
            } else if constexpr (std::is_base_of_v<OperationResponseMessage, M>) {
                return ipc::encode_response(out, m, 0);
            } else if constexpr (std::is_same_v<M, EventMessage>) {
                out.push_back(m.code);
                return ipc::encode_parameters(out, m.parameters, 0);
            } else if constexpr (std::is_same_v<M, DisconnectMessage>) {
                codec::put_le<std::int16_t>(out, m.code);
                TARKO_TRY(ipc::encode_optional_string(out, m.debug_message));
                return ipc::encode_parameters(out, m.parameters, 0);
            } else if constexpr (std::is_same_v<M, PayloadMessage>) {
                return ipc::encode_value(out, m.value, 0);
            } else {
                static_assert(std::is_same_v<M, RawMessage>);
                return ipc::encode_block(out, m.bytes);
            }
        },
        message);
}

template <class Request>
Result<ProtocolMessage> read_request(ValueReader& reader) {
    Request request;
    TARKO_ASSIGN(code, reader.read_u8());
    TARKO_ASSIGN(parameters, ipc::decode_parameters(reader, 0));
    request.operation_code = code;
    request.parameters = std::move(parameters);
    return ProtocolMessage(std::move(request));
}

template <class Response>
Result<ProtocolMessage> read_response(ValueReader& reader) {
    Response response;
    TARKO_TRY(ipc::decode_response(reader, 0, response));
    return ProtocolMessage(std::move(response));
}

Result<ProtocolMessage> read_body(MessageKind kind, ValueReader& reader) {
    switch (kind) {
        case MessageKind::Init: {
            TARKO_ASSIGN(init, read_init(reader));
            return ProtocolMessage(std::move(init));
        }
        case MessageKind::InitResponse:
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
            TARKO_ASSIGN(parameters, ipc::decode_parameters(reader, 0));
            event.code = code;
            event.parameters = std::move(parameters);
            return ProtocolMessage(std::move(event));
        }
        case MessageKind::Disconnect: {
            DisconnectMessage disconnect;
            TARKO_ASSIGN(code, reader.read_le<std::int16_t>());
            TARKO_ASSIGN(debug, ipc::decode_optional_string(reader));
            TARKO_ASSIGN(parameters, ipc::decode_parameters(reader, 0));
            disconnect.code = code;
            disconnect.debug_message = std::move(debug);
            disconnect.parameters = std::move(parameters);
            return ProtocolMessage(std::move(disconnect));
        }
        case MessageKind::Payload: {
            TARKO_ASSIGN(value, ipc::decode_value(reader, 0));
            return ProtocolMessage(PayloadMessage{std::move(value)});
        }
        case MessageKind::Raw: {
            TARKO_ASSIGN(bytes, ipc::decode_block(reader));
            return ProtocolMessage(RawMessage{std::move(bytes)});
        }
    }
    return Error(ErrorCode::Unsupported, "Unknown message variant in IPCBinary");
}

}  // namespace

Status IPCBinaryProtocol::encode_message_to(Bytes& out, const MessageEnvelope& envelope) const {
    out.push_back(kMagic);
    out.push_back(static_cast<std::uint8_t>(envelope.kind()));
    out.push_back(envelope.encrypted ? 1 : 0);
    return put_body(out, envelope.message);
}

Result<Bytes> IPCBinaryProtocol::encode_message(const MessageEnvelope& envelope) const {
    Bytes out;
    out.reserve(128);
    TARKO_TRY(encode_message_to(out, envelope));
    return out;
}

Result<MessageEnvelope> IPCBinaryProtocol::decode_message(
    std::span<const std::uint8_t> packet) const {
    if (packet.empty() || packet[0] != kMagic) {
        return Error(ErrorCode::BadMagic, "Invalid magic for IPCBinary");
    }
    ValueReader reader(packet.subspan(1));
    TARKO_ASSIGN(kind_number, reader.read_u8());
    TARKO_ASSIGN(flag, reader.read_u8());
    if (kind_number >= kMessageKindCount) {
        return Error(ErrorCode::Unsupported, "Unknown message variant in IPCBinary");
    }
    TARKO_ASSIGN(message, read_body(static_cast<MessageKind>(kind_number), reader));
    return MessageEnvelope{std::move(message), flag != 0};
}

Status IPCBinaryProtocol::encode_value(Bytes& out, const Value& value, std::size_t depth) const {
    return ipc::encode_value(out, value, depth);
}

Result<Value> IPCBinaryProtocol::decode_value(ValueReader& reader, std::size_t depth) const {
    return ipc::decode_value(reader, depth);
}

Result<Bytes> IPCBinaryProtocol::begin_key_exchange() {
    return no_encryption();
}

Status IPCBinaryProtocol::finish_key_exchange(const InternalOperationResponse&) {
    return no_encryption();
}

Result<OperationResponseMessage> IPCBinaryProtocol::answer_key_exchange(
    const InternalOperationRequest&) {
    return no_encryption();
}

IPCBinaryProtocol& ipc_binary_protocol() {
    static IPCBinaryProtocol instance;
    return instance;
}

}  // namespace tarko::ser
