#include "game_client.hpp"

#include <fmt/format.h>

#include "enet/endpoint.hpp"
#include "pump.hpp"

namespace tarko::e2e {

std::int32_t ReceivedEvent::sender() const {
    // get_if matches the exact type, so an actor number sent as anything but an int32 also counts
    // as absent.
    const auto* number = event.parameters.find_parameter(param::kActorNo).get_if<std::int32_t>();
    return number ? *number : -1;
}

GameClient::GameClient(std::uint16_t port, std::uint8_t protocol_minor,
                       std::vector<GameClient*> companions_)
    : companions(std::move(companions_)) {
    const auto server = enet::EnetEndpoint::from_ip("127.0.0.1", port);
    if (!server || !connection_.open(*server))
        return;
    if (!pump_until([this] { return connection_.connected(); }, kPatience))
        return;
    if (!connection_.send_init(1, protocol_minor))
        return;
    connection_.flush();
    ready_ = pump_until([this] { return init_answered_; }, kPatience);
}

void GameClient::take_received() {
    while (auto received = connection_.next_payload()) {
        auto decoded = connection_.protocol().decode_message(received->payload.span());
        if (!decoded)
            continue;
        if (std::holds_alternative<ser::InitResponseMessage>(decoded->message)) {
            init_answered_ = true;
        } else if (auto* response = std::get_if<ser::OperationResponseMessage>(&decoded->message)) {
            responses_.push_back(std::move(*response));
        } else if (auto* event = std::get_if<ser::EventMessage>(&decoded->message)) {
            events_.push_back(ReceivedEvent{std::move(*event), received->channel, received->mode});
        }
    }
}

template <class Done>
bool GameClient::pump_until(Done done, std::chrono::milliseconds limit) {
    const auto done_and_companions = [&] {
        take_received();
        for (GameClient* companion : companions)
            companion->service();
        return done();
    };
    return e2e::pump_until(connection_, done_and_companions, limit, std::chrono::milliseconds(10));
}

bool GameClient::send(const ser::OperationRequestMessage& request, std::uint8_t channel,
                      enet::DeliveryMode mode) {
    if (!connection_.send_request(request, false, {channel, mode}))
        return false;
    connection_.flush();
    return true;
}

bool GameClient::send_raw(std::span<const std::uint8_t> payload) {
    if (!connection_.send_raw(payload, {0, enet::DeliveryMode::Reliable}))
        return false;
    connection_.flush();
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
    connection_.service();
    take_received();
}

std::string GameClient::transport_state() {
    const auto& peer = connection_.peer();
    return fmt::format("state {}, {} commands in flight, {} bytes held, rtt {} ms, local port {}",
                       static_cast<int>(peer.state()), peer.commands_in_flight(),
                       peer.held_bytes(), peer.rtt(), local_port());
}

void GameClient::disconnect() {
    connection_.close();
}

bool GameClient::wait_disconnected(std::chrono::milliseconds limit) {
    return pump_until([this] { return connection_.closed(); }, limit);
}

bool GameClient::wait_told_to_leave(std::chrono::milliseconds limit) {
    return wait_disconnected(limit) && connection_.close_reason() == client::CloseReason::Ended;
}

}  // namespace tarko::e2e
