/*
 * Wraps one UDP connection to the server as a blocking test client. The constructor connects,
 * sends Init and waits for its answer. From then on take() decodes each incoming command and
 * queues it as a response or an event, while next_response() and next_event() pump the transport
 * until their queue has an entry to pop. Failures and timeouts come back as false or nullopt, so
 * the caller decides what fails the test.
 */
#include "game_client.hpp"

#include <fmt/format.h>

#include "enet/endpoint.hpp"
#include "pump.hpp"
#include "ser/gp_binary_v18.hpp"

namespace tarko::e2e {
namespace {

enet::EnetPeerConfig client_settings() {
    enet::EnetPeerConfig settings;
    settings.channel_count = 2;
    return settings;
}

// Only the low two bits select the mode and higher bits are ignored: 0x81 & 0x03 is 1, so
// Reliable. A value of 0 falls through to Unreliable.
enet::DeliveryMode mode_of(std::uint8_t flags) {
    switch (flags & 0x03) {
        case 1:
            return enet::DeliveryMode::Reliable;
        case 2:
            return enet::DeliveryMode::Unsequenced;
        case 3:
            return enet::DeliveryMode::ReliableUnsequenced;
        default:
            return enet::DeliveryMode::Unreliable;
    }
}

}  // namespace

std::int32_t ReceivedEvent::sender() const {
    // get_if matches the exact type, so an actor number sent as anything but an int32 also counts
    // as absent.
    const auto* number = event.parameters.find_parameter(param::kActorNo).get_if<std::int32_t>();
    return number ? *number : -1;
}

GameClient::GameClient(std::uint16_t port, std::uint8_t protocol_minor,
                       std::vector<GameClient*> companions_)
    : companions(std::move(companions_)),
      transport_(client_settings()),
      protocol_(std::make_unique<ser::GpBinaryV18>()) {
    // Registered before connecting, so no command can arrive without a receiver. The lambda keeps
    // `this`, so the client has to stay at one address for as long as its transport lives.
    transport_.peer().set_command_callback([this](enet::EnetCommand command) { take(command); });
    const auto server = enet::EnetEndpoint::from_ip("127.0.0.1", port);
    // Each early return from here on leaves ready_ false.
    if (!server || !transport_.connect(*server))
        return;
    if (!pump_until(
            [this] { return transport_.peer().state() == enet::EnetConnectionState::Connected; },
            kPatience))
        return;
    transport_.service();
    ser::InitMessage init;
    init.protocol_major = 1;
    init.protocol_minor = protocol_minor;
    auto chosen = ser::make_protocol(1, protocol_minor);
    // Init is encoded with the GpBinaryV18 codec from the initializer list, whichever minor was
    // asked for. An unknown minor leaves `chosen` null and returns before anything is sent.
    auto bytes = protocol_->encode_message(ser::MessageEnvelope{init, false});
    if (!chosen || !bytes || !transport_.peer().send(*bytes, {0, enet::DeliveryMode::Reliable}))
        return;
    // The chosen codec takes over after Init is encoded and before the wait below, because take()
    // decodes the answer with whatever protocol_ holds.
    protocol_ = std::move(chosen);
    transport_.service();
    ready_ = pump_until([this] { return init_answered_; }, kPatience);
}

// Payloads that do not decode, and message kinds other than the three handled here, are dropped
// silently. Channel and mode are kept for events only.
void GameClient::take(const enet::EnetCommand& command) {
    auto decoded = protocol_->decode_message(
        std::span<const std::uint8_t>(command.payload.data(), command.payload.size()));
    if (!decoded)
        return;
    if (std::holds_alternative<ser::InitResponseMessage>(decoded->message)) {
        init_answered_ = true;
    } else if (auto* response = std::get_if<ser::OperationResponseMessage>(&decoded->message)) {
        responses_.push_back(std::move(*response));
    } else if (auto* event = std::get_if<ser::EventMessage>(&decoded->message)) {
        events_.push_back(ReceivedEvent{std::move(*event), command.header.channel,
                                        mode_of(command.header.flags)});
    }
}

template <class Done>
bool GameClient::pump_until(Done done, std::chrono::milliseconds limit) {
    // Companions are serviced on each check of the condition, before it is evaluated. Their
    // pointers must stay valid while this client waits.
    const auto done_and_companions = [&] {
        for (GameClient* companion : companions)
            companion->service();
        return done();
    };
    return e2e::pump_until(transport_, done_and_companions, limit, std::chrono::milliseconds(10));
}

bool GameClient::send(const ser::OperationRequestMessage& request, std::uint8_t channel,
                      enet::DeliveryMode mode) {
    auto bytes = protocol_->encode_message(ser::MessageEnvelope{request, false});
    if (!bytes || !transport_.peer().send(*bytes, {channel, mode}))
        return false;
    // True means that the request was encoded and accepted by the transport, not that the server
    // has received it.
    transport_.service();
    return true;
}

bool GameClient::send_raw(std::span<const std::uint8_t> payload) {
    if (!transport_.peer().send(payload, {0, enet::DeliveryMode::Reliable}))
        return false;
    transport_.service();
    return true;
}

std::optional<ser::OperationResponseMessage> GameClient::next_response(
    std::chrono::milliseconds limit) {
    if (!pump_until([this] { return !responses_.empty(); }, limit))
        return std::nullopt;
    auto response = std::move(responses_.front());
    responses_.pop_front();
    return response;
}

std::optional<ser::OperationResponseMessage> GameClient::call(
    const ser::OperationRequestMessage& request) {
    // Responses are matched by order alone: the oldest queued one is returned, so answers to
    // earlier send() calls have to be read first.
    if (!send(request))
        return std::nullopt;
    return next_response();
}

std::optional<ReceivedEvent> GameClient::next_event(std::chrono::milliseconds limit) {
    if (!pump_until([this] { return !events_.empty(); }, limit))
        return std::nullopt;
    auto event = std::move(events_.front());
    events_.pop_front();
    return event;
}

bool GameClient::authenticate(const std::string& user_id, const std::string& app_id) {
    ser::OperationRequestMessage auth;
    auth.operation_code = operation::kAuthenticate;
    auth.parameters[param::kApplicationId] = ser::Value(app_id);
    if (!user_id.empty())
        auth.parameters[param::kUserId] = ser::Value(user_id);
    const auto answer = call(auth);
    // A timeout and a refusal both give false.
    return answer && answer->return_code == return_code::kOk;
}

std::optional<ser::OperationResponseMessage> GameClient::authenticate_and_enter(
    const std::string& game_id, std::uint8_t code, ser::ParameterMap extra,
    const std::string& user_id) {
    if (!authenticate(user_id))
        return std::nullopt;
    ser::OperationRequestMessage enter;
    enter.operation_code = code;
    enter.parameters = std::move(extra);
    // Written after `extra` is moved in, so `game_id` wins over an entry with the same key.
    enter.parameters[param::kGameId] = ser::Value(game_id);
    auto answer = call(enter);
    // A refused entry leaves actor_number as it was, but the refusal itself is still returned for
    // the test to inspect.
    if (answer && answer->return_code == return_code::kOk) {
        if (const auto* number =
                answer->parameters.find_parameter(param::kActorNo).get_if<std::int32_t>())
            actor_number = *number;
    }
    return answer;
}

void GameClient::service() {
    transport_.receive();
    transport_.service();
}

std::string GameClient::transport_state() {
    const auto& peer = transport_.peer();
    return fmt::format("state {}, {} commands in flight, {} bytes held, rtt {} ms, local port {}",
                       static_cast<int>(peer.state()), peer.commands_in_flight(),
                       peer.held_bytes(), peer.rtt(), local_port());
}

void GameClient::disconnect() {
    // Starts the disconnect without waiting for it to finish; wait_disconnected() does that, and
    // also works when the server is the side that ends the connection.
    transport_.peer().disconnect(false);
    transport_.service();
}

bool GameClient::wait_disconnected(std::chrono::milliseconds limit) {
    return pump_until(
        [this] { return transport_.peer().state() == enet::EnetConnectionState::Disconnected; },
        limit);
}

}  // namespace tarko::e2e
