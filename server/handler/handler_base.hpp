#pragma once
// The handler of one connected client. It turns transport events into
// application messages: decodes each payload with the client's protocol,
// answers the Init handshake (also in its HTTP form), runs the internal
// operations (key exchange, ping, transport information) and hands operation
// requests to the role's HandleOperationRequest. It also owns the road back:
// encode with the client's protocol and send over the transport peer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

#include "enet/command.hpp"
#include "enet/peer_config.hpp"
#include "http/http_request.hpp"
#include "log/log_rate_limiter.hpp"
#include "ser/message.hpp"
#include "ser/result.hpp"
#include "server/client_handler.hpp"
#include "server/world/address_rate.hpp"
#include "server/world/peer.hpp"

namespace server {

class ServerContext;

// "disconnected", "connecting", "connected", "disconnecting", "stale", or
// "in unknown state".
std::string_view connection_state_name(tarko::enet::EnetConnectionState state);

// A connection must send its Init this soon after its handshake completed,
// or it is dropped: a connection that only keeps itself alive holds a peer
// id and a handler for nothing.
inline constexpr std::int64_t kInitDeadlineMs = 5000;
// Key exchanges cost a third of a millisecond of CPU each: at most this many
// a second from one connection; from one client address across its
// connections, the server context's bounds (a burst, then a rate).
inline constexpr std::uint32_t kKeyExchangesPerConnection = 2;

class HandlerBase : public ClientHandler {
public:
    HandlerBase(ServerContext& manager, std::shared_ptr<Peer> client, bool unsolicited);
    // Hands the client's persistent record, if any, to the store and detaches
    // from the transport peer, whose callbacks then no longer reach here.
    ~HandlerBase() override;

    virtual void on_connect();
    virtual void on_disconnect();
    void slow_update() override;
    virtual void on_state_change(tarko::enet::EnetConnectionState state);
    virtual void on_receive(const tarko::enet::EnetCommand& command);
    virtual void on_http_request(const HttpRequest& request,
                                 const tarko::enet::EnetCommand& command);
    virtual void on_init(const tarko::ser::InitMessage& init,
                         const tarko::enet::EnetCommand& command);
    // The fallback answers every role relies on for what it does not handle.
    virtual void HandleOperationRequest(const tarko::ser::OperationRequestMessage& request,
                                        bool encrypted,
                                        const tarko::enet::EnetCommandHeader& header);
    virtual void on_internal_operation(const tarko::ser::InternalOperationRequest& request,
                                       bool encrypted,
                                       const tarko::enet::EnetCommandHeader& header);

    const Peer* client() const override { return peer.get(); }
    void disconnect_peer() override;
    // Disconnects once the client acknowledged everything sent so far (or a
    // couple of seconds passed), so that a refusal answered just before
    // reaches the client: a Disconnect in the same datagram would make the
    // client's transport drop it.
    void disconnect_after_delivery();

    // Sends encoded bytes; an encoding error is logged and nothing is sent.
    void send_serialized(const tarko::ser::Result<tarko::ser::Bytes>& encoded,
                         tarko::enet::SendOptions options);
    // Encodes with the client's current protocol and sends.
    void send_message(const tarko::ser::MessageEnvelope& envelope,
                      tarko::enet::SendOptions options);
    // An operation response on channel 0, reliable; encrypted on request.
    void send_response(tarko::ser::OperationResponseMessage response, bool encrypted = false);

    // Authenticates the client with `request` (see authenticate) and sends
    // the answer, encrypted when the request was; `on_success` adds the
    // role's parameters to a successful one. A client still without a record
    // is disconnected once it has the answer. `then` runs after the answer
    // went out, with whether the client holds a record. The answer may come
    // in a later tick (never once this handler is gone); meanwhile further
    // authentication requests are refused.
    void authenticate_and_answer(
        const tarko::ser::OperationRequestMessage& request, bool encrypted, bool issue_token,
        std::function<void(tarko::ser::OperationResponseMessage&)> on_success,
        std::function<void(bool authenticated)> then = {});

    // Called by the transport glue (client creation); they guard the role
    // code against exceptions as the transport expects.
    void handle_state_report(tarko::enet::EnetConnectionState state);
    void handle_command(const tarko::enet::EnetCommand& command);

    spdlog::logger& log() const { return *peer->logger; }
    // A line about input the client should not have sent (garbage, unknown
    // operations): rate-limited per client, so that a client sending garbage
    // cannot fill the log.
    template <class... Args>
    void log_bad_input(spdlog::level::level_enum level, fmt::format_string<Args...> format,
                       Args&&... args) {
        if (admit_bad_input_line())
            log().log(level, format, std::forward<Args>(args)...);
    }

    // The server manager that owns this handler, as the roles see it.
    ServerContext& server_manager;
    std::shared_ptr<Peer> peer;
    bool allow_unsolicited = false;

private:
    // Writes the count of the lines held back before, when it is due; whether
    // the line at hand may be written.
    bool admit_bad_input_line();
    void report_suppressed_bad_input();

    // Ends the check of an authentication provider this client waits for:
    // its answer would find no client.
    void cancel_provider_check();
    // Drops the connection unless an Init arrived by the deadline.
    void watch_for_init();
    // Whether another key exchange may run now; counts it when it may.
    bool admit_key_exchange();

    bool removal_scheduled_ = false;
    bool authenticating_ = false;
    // The AuthProviders check under way for this client; 0 when none.
    std::uint64_t provider_check_ = 0;
    // Set by the Init; shared with the deadline's check, which may run
    // after this handler is gone.
    std::shared_ptr<bool> init_seen_ = std::make_shared<bool>(false);
    SecondWindow key_exchanges_;
    LogRateLimiter bad_input_log_;

protected:
    // Expires with the handler: tasks and answers that may come later check
    // it first.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace server
