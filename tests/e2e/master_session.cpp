/*
 * Starts a server process with three roles for tests and talks to its master server through one
 * client connection. MasterSession's call, wait_event and ping all read from that connection, so
 * an event that one of them meets while waiting for something else goes into events_, where
 * wait_event looks before it reads the network. A test can therefore wait for an event after the
 * call during which it arrived. The free functions pick values out of answers and fetch a token
 * from the name server.
 */
#include "master_session.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tarko::e2e {

using ser::EventMessage;
using ser::OperationResponseMessage;
using ser::ParameterMap;
using ser::Value;

// The config text is built from ports_, which works because the class declares ports_ before
// process_ and members are initialised in that order.
MasterServerUnderTest::MasterServerUnderTest(const std::string& extra_config,
                                             ServerProcess::Prepare prepare)
    : ports_(free_udp_ports(3)),
      process_(three_role_config(ports_[0], ports_[1], ports_[2]) + extra_config, {},
               std::move(prepare)) {}

bool MasterServerUnderTest::started() {
    return process_.wait_for_line("Listening on UDP ports").has_value();
}

std::string MasterServerUnderTest::game_address() const {
    return fmt::format("127.0.0.1:{}", game_port());
}

MasterSession::MasterSession(std::uint16_t master_port) : client_(master_port) {}

std::optional<OperationResponseMessage> MasterSession::authenticate(const std::string& user_id,
                                                                    ParameterMap extra) {
    // Starting from `extra` lets the two assignments below replace entries with the same keys, so
    // the application is "demo" whatever the caller passed.
    ParameterMap parameters = std::move(extra);
    parameters[param::kApplicationId] = Value("demo");
    parameters[param::kUserId] = Value(user_id);
    return call(operation::kAuthenticate, std::move(parameters));
}

std::optional<OperationResponseMessage> MasterSession::call(std::uint8_t code,
                                                            ParameterMap parameters) {
    if (!client_.send_request(request(code, std::move(parameters))))
        return std::nullopt;
    // One deadline covers the whole wait: each receive gets only the time left, so a stream of
    // events cannot stretch it.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = client_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!message)
            return std::nullopt;
        // The first operation response is taken as the answer without comparing its code, so a
        // session should have only one request outstanding at a time.
        if (auto* response = std::get_if<OperationResponseMessage>(&message->message))
            return std::move(*response);
        if (auto* event = std::get_if<EventMessage>(&message->message))
            events_.push_back(std::move(*event));
    }
    return std::nullopt;
}

std::optional<EventMessage> MasterSession::wait_event(std::uint8_t code,
                                                      std::chrono::milliseconds limit) {
    const auto kept =
        std::find_if(events_.begin(), events_.end(),
                     [code](const EventMessage& event) { return event.code == code; });
    // The search runs from the front, so the oldest match wins. It is moved out before the erase
    // destroys the element, and each kept event is handed out once.
    if (kept != events_.end()) {
        EventMessage event = std::move(*kept);
        events_.erase(kept);
        return event;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = client_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!message)
            return std::nullopt;
        auto* event = std::get_if<EventMessage>(&message->message);
        // Anything that is not an event is dropped here, an operation response included, so a
        // response that is still wanted must be read before this wait.
        if (event == nullptr)
            continue;
        if (event->code == code)
            return std::move(*event);
        events_.push_back(std::move(*event));
    }
    return std::nullopt;
}

bool MasterSession::ping() {
    ser::InternalOperationRequest request;
    request.operation_code = internal_operation::kPing;
    if (!client_.send_internal(request))
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        auto message = client_.receive(std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()));
        if (!message)
            return false;
        // Any internal response counts as the answer. Operation responses that arrive meanwhile
        // are discarded, while events are kept.
        if (std::holds_alternative<ser::InternalOperationResponse>(message->message))
            return true;
        if (auto* event = std::get_if<EventMessage>(&message->message))
            events_.push_back(std::move(*event));
    }
    return false;
}

std::vector<std::uint8_t> MasterSession::kept_event_codes() const {
    std::vector<std::uint8_t> codes;
    for (const auto& event : events_)
        codes.push_back(event.code);
    return codes;
}

std::string name_server_token(MasterServerUnderTest& server, const std::string& user_id) {
    TestClient client(server.name_port());
    if (!client.connected())
        return {};
    const auto response =
        client.call(request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")},
                                                       {param::kUserId, Value(user_id)}}));
    if (!response || response->return_code != return_code::kOk)
        return {};
    const std::string token = text_parameter(*response, param::kToken);
    client.disconnect();
    // The token is returned only after the server has logged the disconnect; if that line does not
    // appear, the result is empty as well.
    if (!server.process().wait_for_line("Client is now disconnected"))
        return {};
    return token;
}

std::string text_parameter(const OperationResponseMessage& response, std::uint8_t key) {
    // A parameter of another type also gives a null pointer, so it reads as "<absent>" too.
    const auto* text = response.parameters.find_parameter(key).get_if<std::string>();
    return text ? *text : std::string("<absent>");
}

std::uint16_t port_of(const std::string& address) {
    const auto colon = address.rfind(':');
    return colon == std::string::npos
               ? 0
               : static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1)));
}

const ser::Hashtable* table_parameter(const ParameterMap& parameters, std::uint8_t key) {
    const auto* table = parameters.find_parameter(key).get_if<ser::HashtablePtr>();
    // Both an absent table and a stored null pointer give null. The result does not own the table,
    // so `parameters` should outlive its use.
    return table && *table ? table->get() : nullptr;
}

}  // namespace tarko::e2e
