#include "test_client.hpp"

#include "enet/endpoint.hpp"
#include "pump.hpp"

namespace tarko::e2e {

ser::OperationRequestMessage request(std::uint8_t code, ser::ParameterMap parameters) {
    ser::OperationRequestMessage message;
    message.operation_code = code;
    message.parameters = std::move(parameters);
    return message;
}

TestClient::TestClient(std::uint16_t port) {
    const auto server = enet::EnetEndpoint::from_ip("127.0.0.1", port);
    if (!server || !connection_.open(*server))
        return;
    connected_ = pump_until([this] { return connection_.connected(); }, kPatience);
    // Acknowledge the server's VerifyConnect so that its side completes too.
    connection_.flush();
}

template <class Done>
bool TestClient::pump_until(Done done, std::chrono::milliseconds limit) {
    return e2e::pump_until(connection_, done, limit, std::chrono::milliseconds(20));
}

void TestClient::disconnect() {
    connection_.close();
}

bool TestClient::wait_disconnected(std::chrono::milliseconds limit) {
    return pump_until([this] { return connection_.closed(); }, limit);
}

bool TestClient::wait_acknowledged(std::chrono::milliseconds limit) {
    return pump_until([this] { return connection_.peer().commands_in_flight() == 0; }, limit);
}

bool TestClient::send_raw(std::span<const std::uint8_t> payload, std::uint8_t channel) {
    const bool queued =
        connection_.send_raw(payload, enet::SendOptions{channel, enet::DeliveryMode::Reliable});
    connection_.flush();
    return queued;
}

bool TestClient::send_envelope(const ser::MessageEnvelope& envelope, std::uint8_t channel) {
    auto bytes = connection_.encode(envelope);
    return bytes && send_raw(*bytes, channel);
}

bool TestClient::send_init(std::uint8_t major, std::uint8_t minor) {
    const bool sent = connection_.send_init(major, minor);
    connection_.flush();
    return sent;
}

bool TestClient::send_request(const ser::OperationRequestMessage& message, bool encrypted,
                              std::uint8_t channel) {
    return send_envelope(ser::MessageEnvelope{message, encrypted}, channel);
}

bool TestClient::send_internal(const ser::InternalOperationRequest& message, std::uint8_t channel) {
    return send_envelope(ser::MessageEnvelope{message, false}, channel);
}

bool TestClient::exchange_keys() {
    if (!connection_.begin_key_exchange())
        return false;
    connection_.flush();
    auto answer = receive();
    if (!answer)
        return false;
    const auto* response = std::get_if<ser::InternalOperationResponse>(&answer->message);
    return response != nullptr && response->return_code == return_code::kOk &&
           connection_.finish_key_exchange(*response).has_value();
}

std::optional<ser::MessageEnvelope> TestClient::receive(std::chrono::milliseconds limit) {
    if (!pump_until([this] { return connection_.has_received(); }, limit))
        return std::nullopt;
    auto decoded = connection_.next();
    if (!decoded || !*decoded)
        return std::nullopt;
    return std::move(**decoded);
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
