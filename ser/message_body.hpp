#pragma once
// The three codecs lay out a message body in the same order: the operation
// or event code before the parameters; the response's code, return code and
// debug text before its parameters; the disconnect's code and text before
// its parameters. These two templates own that order. A codec's Dialect says
// how each field looks on its wire (byte order, how an absent text is
// written, what bytes left after the body mean), as static members:
//
//   Status put_init(Bytes&, const InitMessage&);
//   Result<InitMessage> read_init(ValueReader&);
//   void put_init_response(Bytes&);
//   Status read_init_response(ValueReader&);
//   Status put_response(Bytes&, const OperationResponseMessage&);
//   Status read_response(ValueReader&, OperationResponseMessage&);
//   void put_disconnect_code(Bytes&, std::int16_t);
//   Result<std::int16_t> read_disconnect_code(ValueReader&);
//   Status put_disconnect_text(Bytes&, const std::optional<std::string>&);
//   Result<std::optional<std::string>> read_disconnect_text(ValueReader&);
//   Status put_parameters(Bytes&, const ParameterMap&);
//   Result<ParameterMap> read_parameters(ValueReader&);
//   Status put_value(Bytes&, const Value&);
//   Result<Value> read_value(ValueReader&);
//   Status put_raw(Bytes&, const Bytes&);
//   Result<Bytes> read_raw(ValueReader&);
//   Status finish(MessageKind, const ValueReader&);  // after a whole body

#include <type_traits>
#include <variant>

#include "ser/message.hpp"
#include "ser/result.hpp"
#include "ser/value_reader.hpp"

namespace tarko::ser {

// A raw body that runs to the end of the packet: everything left, consumed.
inline Bytes take_rest(ValueReader& reader) {
    const auto rest = reader.rest();
    (void)reader.read_span(rest.size());
    return Bytes(rest.begin(), rest.end());
}

template <class Dialect>
Status put_message_body(Bytes& out, const ProtocolMessage& message) {
    return std::visit(
        [&out](const auto& m) -> Status {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, InitMessage>) {
                return Dialect::put_init(out, m);
            } else if constexpr (std::is_same_v<M, InitResponseMessage>) {
                Dialect::put_init_response(out);
                return {};
            } else if constexpr (std::is_base_of_v<OperationRequestMessage, M>) {
                out.push_back(m.operation_code);
                return Dialect::put_parameters(out, m.parameters);
            } else if constexpr (std::is_base_of_v<OperationResponseMessage, M>) {
                return Dialect::put_response(out, m);
            } else if constexpr (std::is_same_v<M, EventMessage>) {
                out.push_back(m.code);
                return Dialect::put_parameters(out, m.parameters);
            } else if constexpr (std::is_same_v<M, DisconnectMessage>) {
                Dialect::put_disconnect_code(out, m.code);
                TARKO_TRY(Dialect::put_disconnect_text(out, m.debug_message));
                return Dialect::put_parameters(out, m.parameters);
            } else if constexpr (std::is_same_v<M, PayloadMessage>) {
                return Dialect::put_value(out, m.value);
            } else {
                static_assert(std::is_same_v<M, RawMessage>);
                return Dialect::put_raw(out, m.bytes);
            }
        },
        message);
}

namespace message_body_detail {

template <class Dialect, class Request>
Result<ProtocolMessage> read_request(ValueReader& reader) {
    Request request;
    TARKO_ASSIGN(code, reader.read_u8());
    TARKO_ASSIGN(parameters, Dialect::read_parameters(reader));
    request.operation_code = code;
    request.parameters = std::move(parameters);
    return ProtocolMessage(std::move(request));
}

template <class Dialect, class Response>
Result<ProtocolMessage> read_response(ValueReader& reader) {
    Response response;
    TARKO_TRY(Dialect::read_response(reader, response));
    return ProtocolMessage(std::move(response));
}

template <class Dialect>
Result<ProtocolMessage> read_fields(MessageKind kind, ValueReader& reader) {
    switch (kind) {
        case MessageKind::Init: {
            TARKO_ASSIGN(init, Dialect::read_init(reader));
            return ProtocolMessage(std::move(init));
        }
        case MessageKind::InitResponse:
            TARKO_TRY(Dialect::read_init_response(reader));
            return ProtocolMessage(InitResponseMessage{});
        case MessageKind::OperationRequest:
            return read_request<Dialect, OperationRequestMessage>(reader);
        case MessageKind::InternalOperationRequest:
            return read_request<Dialect, InternalOperationRequest>(reader);
        case MessageKind::OperationResponse:
            return read_response<Dialect, OperationResponseMessage>(reader);
        case MessageKind::InternalOperationResponse:
            return read_response<Dialect, InternalOperationResponse>(reader);
        case MessageKind::Event: {
            EventMessage event;
            TARKO_ASSIGN(code, reader.read_u8());
            TARKO_ASSIGN(parameters, Dialect::read_parameters(reader));
            event.code = code;
            event.parameters = std::move(parameters);
            return ProtocolMessage(std::move(event));
        }
        case MessageKind::Disconnect: {
            DisconnectMessage disconnect;
            TARKO_ASSIGN(code, Dialect::read_disconnect_code(reader));
            TARKO_ASSIGN(text, Dialect::read_disconnect_text(reader));
            TARKO_ASSIGN(parameters, Dialect::read_parameters(reader));
            disconnect.code = code;
            disconnect.debug_message = std::move(text);
            disconnect.parameters = std::move(parameters);
            return ProtocolMessage(std::move(disconnect));
        }
        case MessageKind::Payload: {
            TARKO_ASSIGN(value, Dialect::read_value(reader));
            return ProtocolMessage(PayloadMessage{std::move(value)});
        }
        case MessageKind::Raw: {
            TARKO_ASSIGN(bytes, Dialect::read_raw(reader));
            return ProtocolMessage(RawMessage{std::move(bytes)});
        }
    }
    return Error(ErrorCode::Unsupported, "unsupported message kind");
}

}  // namespace message_body_detail

// `kind` is a valid kind number; the caller checked it against the header.
template <class Dialect>
Result<ProtocolMessage> read_message_body(MessageKind kind, ValueReader& reader) {
    TARKO_ASSIGN(message, message_body_detail::read_fields<Dialect>(kind, reader));
    TARKO_TRY(Dialect::finish(kind, reader));
    return message;
}

}  // namespace tarko::ser
