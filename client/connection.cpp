#include "client/connection.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "enet/datagram.hpp"
#include "ser/gp_binary_v18.hpp"

namespace tarko::client {
namespace {

// Datagrams read per system call. Eight full datagrams carry fewer
// unreliable commands than a channel's receive window holds, and what a
// batch brought is delivered before the next is read.
constexpr int kBatch = 8;
// Larger than any datagram a server builds: a longer one is cut, and dropped.
constexpr std::size_t kDatagramBuffer = 1500;

// One per thread, shared by every connection on it: a thousand clients in
// one process do not each carry their own buffers.
struct SocketBatch {
    std::array<std::array<std::uint8_t, kDatagramBuffer>, kBatch> buffers{};
    std::array<iovec, kBatch> vectors{};
    std::array<mmsghdr, kBatch> messages{};
    enet::ParsedDatagram parsed;
};

SocketBatch& socket_batch() {
    thread_local SocketBatch batch;
    return batch;
}

enet::EnetPeerConfig transport_settings(const ConnectionOptions& options) {
    enet::EnetPeerConfig config;
    config.channel_count = options.channels;
    config.disconnect_timeout = options.timeout_ms;
    // A client never cuts the server off, and takes everything that arrived
    // at each service.
    config.command_rate_limit = 0xFFFFFFFF;
    config.deliveries_per_service = 255;
    return config;
}

}  // namespace

Connection::Connection(ConnectionOptions options)
    : transport_(transport_settings(options)), protocol_(std::make_unique<ser::GpBinaryV18>()) {
    auto& peer = transport_.peer();
    peer.set_command_callback([this](enet::EnetCommand command) { take(std::move(command)); });
    peer.set_state_callback([this](enet::EnetConnectionState state) {
        if (state == enet::EnetConnectionState::Stale)
            went_stale_ = true;
    });
    peer.set_log_callback([this](enet::LogLevel, const std::string& text) {
        ++transport_warnings_;
        last_transport_warning_ = text;
    });
}

Connection::~Connection() {
    close();
}

bool Connection::open(const enet::EnetEndpoint& server) {
    if (state_ != ConnectionState::Idle) {
        last_error_ = "the connection was opened already";
        return false;
    }
    if (!transport_.connect(server)) {
        last_error_ = "cannot open a UDP socket to " + enet::endpoint_text(server) + ": " +
                      std::strerror(errno);
        return false;
    }
    state_ = ConnectionState::Connecting;
    fd_ = transport_.socket().fd();
    return true;
}

void Connection::take(enet::EnetCommand command) {
    Received received{std::move(command.payload), command.header.channel,
                      enet::delivery_mode(command.header.flags)};
    if (tap_ && tap_(received))
        return;
    inbox_.push_back(std::move(received));
}

void Connection::read_socket() {
    auto& batch = socket_batch();
    auto& peer = transport_.peer();
    const int fd = fd_;
    for (;;) {
        for (int i = 0; i < kBatch; ++i) {
            batch.vectors[i] = {batch.buffers[i].data(), kDatagramBuffer};
            batch.messages[i] = {};
            batch.messages[i].msg_hdr.msg_iov = &batch.vectors[i];
            batch.messages[i].msg_hdr.msg_iovlen = 1;
        }
        const int got = ::recvmmsg(fd, batch.messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got < 0 && errno == ECONNREFUSED) {
            // The port answered with "unreachable": nobody listens there.
            close_reason_ = CloseReason::Refused;
            peer.disconnect(true);
            return;
        }
        if (got <= 0)
            return;
        for (int i = 0; i < got; ++i) {
            const auto& message = batch.messages[i];
            ++datagrams_in_;
            if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0 || message.msg_len == 0)
                continue;
            const std::span<const std::uint8_t> datagram(batch.buffers[i].data(),
                                                         message.msg_len);
            try {
                enet::parse_datagram(datagram, batch.parsed);
            } catch (const enet::CRCError&) {
                peer.count_crc_failure();
                continue;
            } catch (const enet::ProtocolError&) {
                continue;
            }
            peer.on_datagram(batch.parsed.header, batch.parsed.commands, datagram.size());
        }
        // What this batch completed is handed on before the buffers are
        // read into again.
        peer.deliver_waiting();
        if (got < kBatch)
            return;
    }
}

void Connection::update_state() {
    const auto transport = transport_.peer().state();
    if (state_ == ConnectionState::Connecting && transport == enet::EnetConnectionState::Connected)
        state_ = ConnectionState::Connected;
    if (state_ != ConnectionState::Closed && state_ != ConnectionState::Idle &&
        transport == enet::EnetConnectionState::Disconnected) {
        state_ = ConnectionState::Closed;
        if (close_reason_ == CloseReason::None)
            close_reason_ = went_stale_ ? CloseReason::TimedOut : CloseReason::Ended;
    }
}

void Connection::service() {
    if (state_ == ConnectionState::Idle || state_ == ConnectionState::Closed)
        return;
    read_socket();
    transport_.peer().service();
    update_state();
}

void Connection::flush() {
    if (state_ == ConnectionState::Idle || state_ == ConnectionState::Closed)
        return;
    transport_.peer().service();
    update_state();
}

void Connection::close() {
    if (state_ == ConnectionState::Idle || state_ == ConnectionState::Closed)
        return;
    if (close_reason_ == CloseReason::None)
        close_reason_ = CloseReason::Caller;
    transport_.peer().disconnect(false);
    update_state();
}

void Connection::abandon() {
    if (state_ == ConnectionState::Idle || state_ == ConnectionState::Closed)
        return;
    close_reason_ = CloseReason::Caller;
    transport_.peer().disconnect(true);
    update_state();
}

bool Connection::send_raw(std::span<const std::uint8_t> payload, enet::SendOptions options) {
    if (!transport_.peer().send(payload, options)) {
        last_error_ = connected() ? "the transport refused the payload (too large, or no such channel)"
                                  : "not connected";
        return false;
    }
    return true;
}

std::optional<ser::Bytes> Connection::encode(const ser::MessageEnvelope& message) {
    auto bytes = protocol_->encode_message(message);
    if (!bytes) {
        last_error_ = "cannot encode the message: " + bytes.error().message;
        return std::nullopt;
    }
    return std::move(*bytes);
}

bool Connection::send(const ser::MessageEnvelope& message, enet::SendOptions options) {
    const auto bytes = encode(message);
    return bytes && send_raw(*bytes, options);
}

bool Connection::send_request(const ser::OperationRequestMessage& request, bool encrypted,
                              enet::SendOptions options) {
    return send(ser::MessageEnvelope{request, encrypted}, options);
}

bool Connection::send_init(std::uint8_t major, std::uint8_t minor) {
    ser::InitMessage init;
    init.protocol_major = major;
    init.protocol_minor = minor;
    if (!send(ser::MessageEnvelope{init, false}))
        return false;
    // The server answers in the protocol it was asked for.
    if (auto chosen = ser::make_protocol(major, minor))
        protocol_ = std::move(chosen);
    return true;
}

bool Connection::begin_key_exchange() {
    auto opening = protocol_->begin_key_exchange();
    if (!opening) {
        last_error_ = "cannot begin the key exchange: " + opening.error().message;
        return false;
    }
    return send_raw(*opening);
}

ser::Status Connection::finish_key_exchange(const ser::InternalOperationResponse& response) {
    return protocol_->finish_key_exchange(response);
}

std::optional<Received> Connection::next_payload() {
    if (inbox_.empty())
        return std::nullopt;
    Received received = std::move(inbox_.front());
    inbox_.pop_front();
    return received;
}

std::optional<ser::Result<ser::MessageEnvelope>> Connection::next() {
    auto received = next_payload();
    if (!received)
        return std::nullopt;
    return protocol_->decode_message(received->payload.span());
}

std::uint16_t Connection::local_port() {
    return transport_.socket().local_port();
}

}  // namespace tarko::client
