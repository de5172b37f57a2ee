/*
 * Turns messages into reliable datagrams and back for one loopback connection. Outgoing messages
 * pass through send_envelope(), which encodes with the current protocol_, and send_raw(), which
 * queues and services the transport. Incoming payloads land in inbox_ through a callback while a
 * wait pumps, and receive() decodes them one at a time. protocol_ is shared by both directions and
 * replaced by send_init(), so an Init comes before a key exchange.
 */
#include "test_client.hpp"

#include "enet/endpoint.hpp"
#include "pump.hpp"
#include "ser/gp_binary_v18.hpp"

namespace tarko::e2e {

ser::OperationRequestMessage request(std::uint8_t code, ser::ParameterMap parameters) {
    ser::OperationRequestMessage message;
    message.operation_code = code;
    message.parameters = std::move(parameters);
    return message;
}

TestClient::TestClient(std::uint16_t port)
    : transport_(enet::EnetPeerConfig{}), protocol_(std::make_unique<ser::GpBinaryV18>()) {
    // Set before connecting, so nothing delivered early is missed. It captures this, so the client
    // must stay at its address.
    transport_.peer().set_command_callback([this](enet::EnetCommand command) {
        inbox_.emplace_back(command.payload.data(),
                            command.payload.data() + command.payload.size());
    });
    const auto server = enet::EnetEndpoint::from_ip("127.0.0.1", port);
    if (!server || !transport_.connect(*server))
        return;
    connected_ = pump_until(
        [this] { return transport_.peer().state() == enet::EnetConnectionState::Connected; },
        kPatience);
    // Acknowledge the server's VerifyConnect so that its side completes too.
    transport_.service();
}

template <class Done>
bool TestClient::pump_until(Done done, std::chrono::milliseconds limit) {
    // Qualified, because the unqualified name would find this member and not the free function.
    return e2e::pump_until(transport_, done, limit, std::chrono::milliseconds(20));
}

void TestClient::disconnect() {
    transport_.peer().disconnect(false);
    transport_.service();
}

bool TestClient::wait_disconnected(std::chrono::milliseconds limit) {
    return pump_until(
        [this] {
            const auto state = transport_.peer().state();
            return state == enet::EnetConnectionState::Disconnected;
        },
        limit);
}

bool TestClient::wait_acknowledged(std::chrono::milliseconds limit) {
    return pump_until([this] { return transport_.peer().commands_in_flight() == 0; }, limit);
}

bool TestClient::send_raw(std::span<const std::uint8_t> payload, std::uint8_t channel) {
    const bool queued =
        transport_.peer().send(payload, enet::SendOptions{channel, enet::DeliveryMode::Reliable});
    // The result tells only that the payload was queued, not that it arrived.
    transport_.service();
    return queued;
}

bool TestClient::send_envelope(const ser::MessageEnvelope& envelope, std::uint8_t channel) {
    auto bytes = protocol_->encode_message(envelope);
    return bytes && send_raw(*bytes, channel);
}

bool TestClient::send_init(std::uint8_t major, std::uint8_t minor) {
    ser::InitMessage init;
    init.protocol_major = major;
    init.protocol_minor = minor;
    if (!send_envelope(ser::MessageEnvelope{init, false}, 0))
        return false;
    // Replaced after the Init went out, because the Init itself is encoded with the previous
    // protocol.
    if (auto chosen = ser::make_protocol(major, minor))
        protocol_ = std::move(chosen);
    return true;
}

bool TestClient::send_request(const ser::OperationRequestMessage& message, bool encrypted,
                              std::uint8_t channel) {
    return send_envelope(ser::MessageEnvelope{message, encrypted}, channel);
}

bool TestClient::send_internal(const ser::InternalOperationRequest& message, std::uint8_t channel) {
    return send_envelope(ser::MessageEnvelope{message, false}, channel);
}

bool TestClient::exchange_keys() {
    auto opening = protocol_->begin_key_exchange();
    if (!opening || !send_raw(*opening, 0))
        return false;
    // The very next message must be the answer; any other one already waiting is used up here and
    // fails the exchange.
    auto answer = receive();
    if (!answer)
        return false;
    const auto* response = std::get_if<ser::InternalOperationResponse>(&answer->message);
    return response != nullptr && response->return_code == return_code::kOk &&
           protocol_->finish_key_exchange(*response).has_value();
}

std::optional<ser::MessageEnvelope> TestClient::receive(std::chrono::milliseconds limit) {
    if (!pump_until([this] { return !inbox_.empty(); }, limit))
        return std::nullopt;
    // Removed before decoding, so a payload that does not decode is consumed too, and the caller
    // gets the same nullopt as on a time-out.
    auto payload = std::move(inbox_.front());
    inbox_.pop_front();
    auto decoded = protocol_->decode_message(payload);
    if (!decoded)
        return std::nullopt;
    return std::move(*decoded);
}

std::optional<ser::OperationResponseMessage> TestClient::receive_response(
    std::chrono::milliseconds limit) {
    // A message of another kind, such as an event, is taken from the inbox and lost.
    auto message = receive(limit);
    if (!message)
        return std::nullopt;
    if (auto* response = std::get_if<ser::OperationResponseMessage>(&message->message))
        return std::move(*response);
    return std::nullopt;
}

std::optional<ser::OperationResponseMessage> TestClient::call(
    const ser::OperationRequestMessage& message, bool encrypted) {
    if (!send_request(message, encrypted))
        return std::nullopt;
    // Responses are not matched to requests by operation code, so a message left over from before
    // would be taken for the answer.
    return receive_response();
}

}  // namespace tarko::e2e
