#pragma once
// One end of the channel between a parent process and one of its children: a
// local stream socket carrying frames of a 4-byte big-endian length followed
// by one message in the IPC binary encoding. Reads and writes never block;
// bytes the socket does not take at once wait in the send buffer for the next
// send or flush (the server manager flushes every tick).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "ser/message.hpp"
#include "ser/value.hpp"

namespace server {

// The longest frame either end sends or accepts. Our own messages stay far
// below it (a configuration record or one game's lobby properties), so a
// longer length means the stream is corrupt, not that a record is large.
inline constexpr std::size_t kIpcMaxFrameLength = 16U * 1024U * 1024U;

inline constexpr const char* kIpcConnectionReset =
    "Unrecoverable communication error in IPC: Connection reset";
inline constexpr const char* kIpcSocketError =
    "Unrecoverable communication error in IPC: Socket error";
inline constexpr const char* kIpcWriteError =
    "Unrecoverable communication error in IPC: Connection reset?";

// Raised by send, flush and receive. After a connection error (texts
// beginning "Unrecoverable communication error in IPC: ") the channel is
// invalid; an unsendable message leaves it as it was.
class IpcError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one receive found: a message, a frame that was dropped (with the
// reason, for the caller's log), or nothing yet.
struct IpcReceived {
    std::optional<tarko::ser::MessageEnvelope> message;
    std::string dropped;

    bool empty() const { return !message && dropped.empty(); }
};

class IpcChannel {
public:
    // A connected pair of local stream sockets: this end for the parent, the
    // partner end for the child it starts. Only the partner end may be
    // inherited (it is close-on-exec as well; the child start clears that in
    // the child). Null when the sockets cannot be made.
    static std::unique_ptr<IpcChannel> create_pair();
    // The child's end, from the descriptor on its command line; switched to
    // non-blocking. Throws IpcError "Failed to configure IPC socket".
    static std::unique_ptr<IpcChannel> wrap(int descriptor);

    IpcChannel(const IpcChannel&) = delete;
    IpcChannel& operator=(const IpcChannel&) = delete;
    // Closes both descriptors.
    ~IpcChannel();

    bool valid() const { return socket_ >= 0; }
    // -1 when invalid.
    int descriptor() const { return socket_; }
    int partner_descriptor() const { return partner_; }
    void close_partner();
    // Closes the socket; the channel is invalid from then on.
    void close();

    // Frames `message` and writes what the socket takes. Throws IpcError
    // "Attempted to send message over unconnected IPC!" on an invalid
    // channel, "Failed to serialize IPC message: <why>" or "IPC message too
    // large!" for a message that cannot go (the channel stays valid), and
    // kIpcWriteError when the connection broke.
    void send(const tarko::ser::MessageEnvelope& message);
    // Sends a frame made by append_frame (one encoding for many channels).
    // Throws as send does.
    void send_frame(std::span<const std::uint8_t> frame);
    // Appends `message` as a frame to `out`. Throws IpcError "Failed to
    // serialize IPC message: <why>" or "IPC message too large!", leaving
    // `out` as it was.
    static void append_frame(tarko::ser::Bytes& out, const tarko::ser::MessageEnvelope& message);
    // Writes what waits in the send buffer. Throws kIpcWriteError when the
    // connection broke; nothing happens on an invalid channel.
    void flush();
    std::size_t pending_output() const { return send_buffer_.size() - send_offset_; }

    // One whole message or one dropped frame, taken from what has arrived;
    // empty when no whole frame is there yet or the channel is invalid.
    // Throws kIpcConnectionReset when the other end closed and every whole
    // frame before that was taken, kIpcSocketError on a read failure.
    IpcReceived receive();
    // Waits until the socket is readable (or closed), at most `timeout_ms`
    // (negative: without limit). False on time-out.
    bool wait_readable(int timeout_ms) const;

private:
    IpcChannel(int socket, int partner) : socket_(socket), partner_(partner) {}

    // A whole frame at the front of the receive buffer, decoded or dropped.
    IpcReceived take_frame();
    // Reads until the socket would block or the other end closed.
    void read_available();
    [[noreturn]] void fail(const char* text);

    int socket_ = -1;
    int partner_ = -1;
    // Received bytes are [receive_offset_, receive_end_) of the buffer.
    tarko::ser::Bytes receive_buffer_;
    std::size_t receive_offset_ = 0;
    std::size_t receive_end_ = 0;
    // Bytes of a dropped over-long frame that have not arrived yet.
    std::uint64_t skip_ = 0;
    // The other end closed; what it sent before is still handed out.
    bool peer_closed_ = false;
    tarko::ser::Bytes send_buffer_;
    std::size_t send_offset_ = 0;
};

}  // namespace server
