#pragma once
// A game client for end-to-end tests on the client library's connection (the
// layer under its road client). It connects to a port of the server under
// test, speaks Init, operation requests and internal operations (optionally
// encrypted after a key exchange) or raw payloads, and collects what the
// server sends. Every wait is bounded by kPatience or the given limit.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client/connection.hpp"
#include "ser/message.hpp"
#include "ser/protocol.hpp"
#include "server_process.hpp"
#include "wire.hpp"

namespace tarko::e2e {

class TestClient {
public:
    // Connects to 127.0.0.1:`port`; connected() tells whether it worked.
    explicit TestClient(std::uint16_t port);
    // Vanishes without telling the server, which finds out by its time-out.
    ~TestClient() { connection_.abandon(); }

    bool connected() const { return connected_; }
    // Ends the connection from this side (the server is told).
    void disconnect();
    // True once the server ended the connection.
    bool wait_disconnected(std::chrono::milliseconds limit = kPatience);

    // Sends the Init for protocol `major`.`minor` and switches this client's
    // protocol to it (a protocol the client does not know leaves it as it is).
    bool send_init(std::uint8_t major, std::uint8_t minor);
    bool send_request(const ser::OperationRequestMessage& request, bool encrypted = false,
                      std::uint8_t channel = 0);
    bool send_internal(const ser::InternalOperationRequest& request, std::uint8_t channel = 0);
    bool send_raw(std::span<const std::uint8_t> payload, std::uint8_t channel = 0);

    // Runs the Diffie-Hellman exchange with the server; afterwards requests
    // may be sent encrypted and encrypted answers are read.
    bool exchange_keys();

    // The next message from the server, in arrival order.
    std::optional<ser::MessageEnvelope> receive(std::chrono::milliseconds limit = kPatience);
    // The next message, when it is an operation response (else nullopt).
    std::optional<ser::OperationResponseMessage> receive_response(
        std::chrono::milliseconds limit = kPatience);
    // Sends `request` and waits for the next message as its response.
    std::optional<ser::OperationResponseMessage> call(const ser::OperationRequestMessage& request,
                                                      bool encrypted = false);
    // Waits until the server acknowledged everything sent so far (it has
    // then handled it).
    bool wait_acknowledged(std::chrono::milliseconds limit = kPatience);

    ser::IProtocol& protocol() { return connection_.protocol(); }

private:
    // Services until `done` holds or `limit` passes.
    template <class Done>
    bool pump_until(Done done, std::chrono::milliseconds limit);
    bool send_envelope(const ser::MessageEnvelope& envelope, std::uint8_t channel);

    client::Connection connection_;
    bool connected_ = false;
};

// An operation request with the given parameters.
ser::OperationRequestMessage request(std::uint8_t code, ser::ParameterMap parameters = {});

}  // namespace tarko::e2e
