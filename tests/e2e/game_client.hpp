#pragma once
// A game-server client for end-to-end tests, on the client library's
// connection like TestClient. Unlike TestClient it keeps the
// channel and delivery mode of everything it receives, sends on any channel
// in any mode, and keeps responses and events in separate queues, so that a
// test can wait for an answer while events keep arriving. Every wait is
// bounded by kPatience or the given limit.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/connection.hpp"
#include "ser/message.hpp"
#include "ser/protocol.hpp"
#include "server_process.hpp"
#include "wire.hpp"

namespace tarko::e2e {

struct ReceivedEvent {
    ser::EventMessage event;
    std::uint8_t channel = 0;
    enet::DeliveryMode mode = enet::DeliveryMode::Reliable;

    // The sender (the actor number parameter), or -1 when absent.
    std::int32_t sender() const;
};

class GameClient {
public:
    // Connects to 127.0.0.1:`port` and speaks Init for GpBinary `major`.`minor`;
    // ready() tells whether both worked. `companions` are serviced whenever
    // this client waits (see below).
    GameClient(std::uint16_t port, std::uint8_t protocol_minor = 8,
               std::vector<GameClient*> companions = {});
    // Vanishes without telling the server, which finds out by its time-out.
    ~GameClient() { connection_.abandon(); }

    bool ready() const { return ready_; }

    bool send(const ser::OperationRequestMessage& request, std::uint8_t channel = 0,
              enet::DeliveryMode mode = enet::DeliveryMode::Reliable);
    // Sends bytes as they are, reliably on channel 0: a payload no encoder
    // would write.
    bool send_raw(std::span<const std::uint8_t> payload);
    // Sends `request` on channel 0 and waits for the response with its code.
    std::optional<ser::OperationResponseMessage> call(const ser::OperationRequestMessage& request);
    // The next response that arrives (on any channel).
    std::optional<ser::OperationResponseMessage> next_response(
        std::chrono::milliseconds limit = kPatience);
    // The next event, in arrival order.
    std::optional<ReceivedEvent> next_event(std::chrono::milliseconds limit = kPatience);
    // Events waiting right now, without receiving more.
    std::size_t pending_events() const { return events_.size(); }

    // Authenticates with an application id (and a user id, when not empty).
    bool authenticate(const std::string& user_id = {}, const std::string& app_id = "demo");
    // Authenticates, then enters `game_id` with operation `code` and the
    // extra parameters. The enter answer, or nullopt.
    std::optional<ser::OperationResponseMessage> authenticate_and_enter(
        const std::string& game_id, std::uint8_t code = operation::kCreateGame,
        ser::ParameterMap extra = {}, const std::string& user_id = {});

    // Receives and services once without waiting: keeps an idle client's
    // connection alive (acknowledging the server's pings) while a test waits
    // on another client.
    void service();

    void disconnect();
    bool wait_disconnected(std::chrono::milliseconds limit = kPatience);
    // True once the server's Disconnect arrived: the server said goodbye,
    // rather than the connection failing (a closed port, a time-out).
    bool wait_told_to_leave(std::chrono::milliseconds limit = kPatience);

    // The transport's view of the connection, for a failing test's message.
    std::string transport_state();

    // The local UDP port: how a relay in the path tells this client apart.
    std::uint16_t local_port() { return connection_.local_port(); }

    std::int32_t actor_number = 0;
    // Serviced while this client waits: over a slow path one player's
    // journey takes seconds, and players already in the room must keep
    // acknowledging the server meanwhile or be dropped as silent.
    std::vector<GameClient*> companions;

private:
    template <class Done>
    bool pump_until(Done done, std::chrono::milliseconds limit);
    // Sorts what the connection delivered into the queues.
    void take_received();

    client::Connection connection_;
    std::deque<ser::OperationResponseMessage> responses_;
    std::deque<ReceivedEvent> events_;
    bool init_answered_ = false;
    bool ready_ = false;
};

}  // namespace tarko::e2e
