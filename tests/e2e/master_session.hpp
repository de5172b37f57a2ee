#pragma once
// Master-server clients for end-to-end tests: a server process with all three
// roles, and a client that authenticates on its master server and keeps the
// events that arrive between its requests' responses.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ser/message.hpp"
#include "server_process.hpp"
#include "test_client.hpp"

namespace tarko::e2e {

// The server of the master-server tests: three roles on free ports, plus
// `extra_config` lines.
class MasterServerUnderTest {
public:
    explicit MasterServerUnderTest(const std::string& extra_config = {},
                                   ServerProcess::Prepare prepare = {});

    // Waits for the listening summary.
    bool started();
    std::uint16_t name_port() const { return ports_[0]; }
    std::uint16_t master_port() const { return ports_[1]; }
    std::uint16_t game_port() const { return ports_[2]; }
    std::string game_address() const;
    ServerProcess& process() { return process_; }

private:
    std::vector<std::uint16_t> ports_;
    ServerProcess process_;
};

class MasterSession {
public:
    explicit MasterSession(std::uint16_t master_port);

    bool connected() const { return client_.connected(); }
    void disconnect() { client_.disconnect(); }
    // Authenticates with application "demo" as `user_id`; `extra` is added
    // to the request (e.g. the lobby statistics switch).
    std::optional<ser::OperationResponseMessage> authenticate(const std::string& user_id,
                                                              ser::ParameterMap extra = {});
    // Sends a request and waits for its response; events that arrive first
    // are kept for wait_event.
    std::optional<ser::OperationResponseMessage> call(std::uint8_t code,
                                                      ser::ParameterMap parameters = {});
    // The first kept event with `code`, or the next one to arrive within
    // `limit`. Events of other codes are kept.
    std::optional<ser::EventMessage> wait_event(std::uint8_t code,
                                                std::chrono::milliseconds limit = kPatience);
    // Pings the server and waits for the answer: the server then ran at
    // least one more tick (and its due timer task) since the call.
    bool ping();
    // The codes of the kept events, in arrival order.
    std::vector<std::uint8_t> kept_event_codes() const;

    TestClient& client() { return client_; }

private:
    TestClient client_;
    std::deque<ser::EventMessage> events_;
};

// A token issued by the name server of `server` for application "demo" and
// `user_id`, once the name-server connection ended and the record waits in
// the store; empty when authentication failed.
std::string name_server_token(MasterServerUnderTest& server, const std::string& user_id);

// Text parameter `key` of a response, or "<absent>".
std::string text_parameter(const ser::OperationResponseMessage& response, std::uint8_t key);
// The port of a "host:port" address, 0 when it has none.
std::uint16_t port_of(const std::string& address);
// Hashtable parameter `key` of a message's parameters; null when absent.
const ser::Hashtable* table_parameter(const ser::ParameterMap& parameters, std::uint8_t key);

}  // namespace tarko::e2e
