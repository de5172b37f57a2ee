#pragma once
// One transport connection to one server: the transport's connecting peer
// over a UDP socket, and the protocol object that turns payloads into
// messages. It speaks whatever it is asked to: Init, the key exchange,
// operation requests, internal operations or raw bytes, on any channel in
// any delivery mode. The road client is built on it; tests use it to send
// what no road would.
//
// Nothing here waits: `service` reads what arrived and sends what is due,
// and received messages wait in arrival order until `next` takes them.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "enet/client.hpp"
#include "enet/peer_config.hpp"
#include "ser/message.hpp"
#include "ser/protocol.hpp"

namespace tarko::client {

struct ConnectionOptions {
    // How long a reliable command may go unacknowledged before the server
    // counts as gone.
    std::uint32_t timeout_ms = 10000;
    std::uint8_t channels = 2;
};

enum class ConnectionState : std::uint8_t {
    Idle,        // not opened
    Connecting,  // Connect sent, no answer yet
    Connected,
    Closed,  // see close_reason()
};

enum class CloseReason : std::uint8_t {
    None,
    Caller,    // close() or the destructor
    TimedOut,  // the server stopped acknowledging
    Ended,     // the server sent a Disconnect
    Refused,   // nothing listens on the server's port
};

// A delivered payload with how it travelled. Decoded when taken, with the
// protocol current then (so a key derived in between applies).
struct Received {
    enet::PayloadBuffer payload;
    std::uint8_t channel = 0;
    enet::DeliveryMode mode = enet::DeliveryMode::Reliable;
};

class Connection {
public:
    // Sees every delivered payload first; true takes it (it is not queued).
    using Tap = std::function<bool(const Received&)>;

    explicit Connection(ConnectionOptions options = {});
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // Tells the server when still connected.
    ~Connection();

    // Opens a socket to `server` and sends the Connect. False (with
    // last_error) when no socket could be had or it was opened already.
    bool open(const enet::EnetEndpoint& server);
    // Reads every waiting datagram, delivers what became due and sends what
    // is queued or due (acknowledgements, retransmissions, pings).
    void service();
    // Delivers and sends without reading the socket: after queueing, to get
    // a message out at once.
    void flush();
    // Ends the connection now; the server is sent a Disconnect.
    void close();
    // Ends it without a word, as a client that crashed or lost its network
    // would: the server finds out by its time-out.
    void abandon();

    ConnectionState state() const { return state_; }
    bool connected() const { return state_ == ConnectionState::Connected; }
    bool closed() const { return state_ == ConnectionState::Closed; }
    CloseReason close_reason() const { return close_reason_; }

    // Sends an Init for `major`.`minor` and switches to that protocol for
    // everything after it; a version no protocol speaks keeps the current
    // one (the server then refuses it). False when nothing could be sent.
    bool send_init(std::uint8_t major, std::uint8_t minor);
    // Encodes with the current protocol and queues; the next service sends.
    bool send(const ser::MessageEnvelope& message, enet::SendOptions options = {});
    bool send_request(const ser::OperationRequestMessage& request, bool encrypted = false,
                      enet::SendOptions options = {});
    bool send_raw(std::span<const std::uint8_t> payload, enet::SendOptions options = {});
    // The packet of `message` in the current protocol; nothing on failure.
    std::optional<ser::Bytes> encode(const ser::MessageEnvelope& message);

    // Key exchange: sends our public value; the answer is an internal
    // operation response that finish_key_exchange checks.
    bool begin_key_exchange();
    ser::Status finish_key_exchange(const ser::InternalOperationResponse& response);

    // The oldest delivered payload not yet taken.
    std::optional<Received> next_payload();
    // The oldest delivered payload, decoded; an undecodable one comes back
    // as its error.
    std::optional<ser::Result<ser::MessageEnvelope>> next();
    bool has_received() const { return !inbox_.empty(); }
    void set_tap(Tap tap) { tap_ = std::move(tap); }

    ser::IProtocol& protocol() { return *protocol_; }
    enet::EnetPeer& peer() { return transport_.peer(); }
    const enet::EnetPeer& peer() const { return *transport_.shared_peer(); }
    // The socket, -1 before open.
    int fd() const { return fd_; }
    std::uint16_t local_port();
    const std::string& last_error() const { return last_error_; }

    // Datagrams read and transport warnings so far, for a load tool's counts.
    std::uint64_t datagrams_in() const { return datagrams_in_; }
    std::uint64_t transport_warnings() const { return transport_warnings_; }
    const std::string& last_transport_warning() const { return last_transport_warning_; }

private:
    void take(enet::EnetCommand command);
    void read_socket();
    void update_state();

    enet::EnetClient transport_;
    std::unique_ptr<ser::IProtocol> protocol_;
    std::deque<Received> inbox_;
    Tap tap_;
    ConnectionState state_ = ConnectionState::Idle;
    CloseReason close_reason_ = CloseReason::None;
    bool went_stale_ = false;
    std::string last_error_;
    int fd_ = -1;
    std::uint64_t datagrams_in_ = 0;
    std::uint64_t transport_warnings_ = 0;
    std::string last_transport_warning_;
};

}  // namespace tarko::client
