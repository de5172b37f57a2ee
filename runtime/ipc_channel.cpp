/*
 * Moves length-prefixed messages over a non-blocking stream socket, with a buffer in each
 * direction to bridge partial reads and writes. Outgoing messages are encoded onto the send buffer
 * and drained by flush; incoming bytes are gathered by read_available and cut into messages by
 * take_frame, which receive tries both before and after reading. An offset into each buffer marks
 * what is already consumed, so taking a frame moves no bytes. Connection errors go through fail,
 * which closes the socket before throwing, whereas a message that cannot be encoded or decoded
 * leaves the channel open.
 */
#include "runtime/ipc_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "ser/ipc_binary_protocol.hpp"

namespace server {
namespace {

constexpr std::size_t kLengthPrefix = 4;
constexpr std::size_t kReadPiece = 64 * 1024;

bool set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Each byte is widened to unsigned before its shift, because a promoted int could overflow at 24
// bits. Bytes 0, 0, 1, 2 give 258.
std::uint32_t read_length(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace

std::unique_ptr<IpcChannel> IpcChannel::create_pair() {
    // A socket pair has no address: no other local process can connect to
    // it and speak for the child.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        return nullptr;
    return std::unique_ptr<IpcChannel>(new IpcChannel(ends[0], ends[1]));
}

std::unique_ptr<IpcChannel> IpcChannel::wrap(int descriptor) {
    // A negative number gives an invalid channel instead of an exception; send then throws and
    // receive returns empty.
    if (descriptor < 0)
        return std::unique_ptr<IpcChannel>(new IpcChannel(-1, -1));
    if (!set_non_blocking(descriptor) || ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0)
        throw IpcError("Failed to configure IPC socket");
    return std::unique_ptr<IpcChannel>(new IpcChannel(descriptor, -1));
}

IpcChannel::~IpcChannel() {
    close();
    close_partner();
}

// Resetting to -1 makes a second call harmless, and keeps the destructor from closing a number the
// system has since given to another file. close does the same for the socket.
void IpcChannel::close_partner() {
    if (partner_ >= 0)
        ::close(partner_);
    partner_ = -1;
}

void IpcChannel::close() {
    if (socket_ >= 0)
        ::close(socket_);
    socket_ = -1;
}

void IpcChannel::fail(const char* text) {
    close();
    throw IpcError(text);
}

void IpcChannel::append_frame(tarko::ser::Bytes& out, const tarko::ser::MessageEnvelope& message) {
    // Encoded in place behind a length placeholder; a failure takes the
    // partial frame back out.
    const std::size_t start = out.size();
    out.resize(start + kLengthPrefix);
    if (auto encoded = tarko::ser::ipc_binary_protocol().encode_message_to(out, message);
        !encoded) {
        out.resize(start);
        throw IpcError("Failed to serialize IPC message: " + encoded.error().message);
    }
    // The size is known only after encoding, so the limit is checked here and the placeholder
    // filled in last.
    const std::size_t length = out.size() - start - kLengthPrefix;
    if (length > kIpcMaxFrameLength) {
        out.resize(start);
        throw IpcError("IPC message too large!");
    }
    out[start] = static_cast<std::uint8_t>(length >> 24);
    out[start + 1] = static_cast<std::uint8_t>(length >> 16);
    out[start + 2] = static_cast<std::uint8_t>(length >> 8);
    out[start + 3] = static_cast<std::uint8_t>(length);
}

void IpcChannel::send(const tarko::ser::MessageEnvelope& message) {
    if (!valid())
        throw IpcError("Attempted to send message over unconnected IPC!");
    append_frame(send_buffer_, message);
    flush();
}

void IpcChannel::send_frame(std::span<const std::uint8_t> frame) {
    if (!valid())
        throw IpcError("Attempted to send message over unconnected IPC!");
    // The bytes go out unchecked. They must be whole frames, or the other end would read its next
    // length from the wrong place.
    send_buffer_.insert(send_buffer_.end(), frame.begin(), frame.end());
    flush();
}

void IpcChannel::flush() {
    while (valid() && send_offset_ < send_buffer_.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return, which ends in
        // fail, rather than a SIGPIPE.
        const ssize_t sent = ::send(socket_, send_buffer_.data() + send_offset_,
                                    send_buffer_.size() - send_offset_, MSG_NOSIGNAL);
        if (sent > 0) {
            send_offset_ += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        // The socket's own buffer is full; the rest keeps its place in the send buffer until the
        // next flush.
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        fail(kIpcWriteError);
    }
    // The sent part is cut off only once it exceeds half the buffer, so an erase moves fewer bytes
    // than were sent: with 60 of 100 gone, 40 move. Erasing after every partial write could move a
    // large backlog again and again.
    if (send_offset_ == send_buffer_.size()) {
        send_buffer_.clear();
        send_offset_ = 0;
    } else if (send_offset_ > send_buffer_.size() / 2) {
        send_buffer_.erase(send_buffer_.begin(),
                           send_buffer_.begin() + static_cast<std::ptrdiff_t>(send_offset_));
        send_offset_ = 0;
    }
}

IpcReceived IpcChannel::receive() {
    if (!valid())
        return {};
    // Frames that arrived with an earlier read go first; the socket is read
    // only when none is whole, so a closed connection is reported after the
    // last frame it delivered.
    if (auto frame = take_frame(); !frame.empty())
        return frame;
    if (!peer_closed_)
        read_available();
    if (auto frame = take_frame(); !frame.empty())
        return frame;
    // Reached only when no whole frame is left, so an incomplete one at the end is given up with
    // the connection.
    if (peer_closed_)
        fail(kIpcConnectionReset);
    return {};
}

void IpcChannel::read_available() {
    for (;;) {
        // Makes room at the end before reading. Unread bytes move to the front only when at least
        // about half the received bytes are consumed, which limits the copying; source and target
        // may overlap, hence memmove.
        if (receive_offset_ == receive_end_) {
            receive_offset_ = 0;
            receive_end_ = 0;
        } else if (receive_offset_ > 0 && receive_offset_ >= receive_end_ / 2) {
            std::memmove(receive_buffer_.data(), receive_buffer_.data() + receive_offset_,
                         receive_end_ - receive_offset_);
            receive_end_ -= receive_offset_;
            receive_offset_ = 0;
        }
        // The storage only grows, so it is zero-filled once rather than on
        // every read (most reads find a record or two, or nothing).
        if (receive_buffer_.size() < receive_end_ + kReadPiece)
            receive_buffer_.resize(receive_end_ + kReadPiece);
        const ssize_t got = ::recv(socket_, receive_buffer_.data() + receive_end_, kReadPiece, 0);
        if (got > 0) {
            receive_end_ += static_cast<std::size_t>(got);
            // While skip_ is above zero no earlier unread bytes exist, because take_frame consumed
            // everything it had when it set the count. The new bytes therefore start with the
            // dropped body, and whatever follows it is kept.
            if (skip_ > 0) {
                // The rest of a dropped frame is discarded as it arrives.
                const auto skipped = std::min<std::uint64_t>(skip_, receive_end_ - receive_offset_);
                receive_offset_ += static_cast<std::size_t>(skipped);
                skip_ -= skipped;
            }
            continue;
        }
        // The close is only noted here, so that receive can first hand out frames read in this
        // same call.
        if (got == 0) {
            peer_closed_ = true;
            return;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return;
        fail(kIpcSocketError);
    }
}

IpcReceived IpcChannel::take_frame() {
    const std::size_t available = receive_end_ - receive_offset_;
    // During a skip the next bytes belong to a dropped body and must not be read as a length.
    if (skip_ > 0 || available < kLengthPrefix)
        return {};
    const std::uint8_t* front = receive_buffer_.data() + receive_offset_;
    const std::uint32_t length = read_length(front);
    if (length > kIpcMaxFrameLength) {
        // Never buffered: the declared bytes are skipped as they come, so
        // the frames after it still line up.
        const std::uint64_t body_here = std::min<std::uint64_t>(length, available - kLengthPrefix);
        // For a declared 20000000 bytes with 65536 available, 65532 body bytes go now and skip_
        // becomes 19934468.
        receive_offset_ += kLengthPrefix + static_cast<std::size_t>(body_here);
        skip_ = length - body_here;
        return {std::nullopt, fmt::format("IPC frame of {} bytes is longer than the limit of {}",
                                          length, kIpcMaxFrameLength)};
    }
    if (available < kLengthPrefix + length)
        return {};
    const std::span<const std::uint8_t> body(front + kLengthPrefix, length);
    // Consumed before decoding, so a frame that fails to decode is not met again by the next call.
    // The span stays usable because the buffer itself is not touched.
    receive_offset_ += kLengthPrefix + length;
    auto decoded = tarko::ser::ipc_binary_protocol().decode_message(body);
    if (!decoded)
        return {std::nullopt, "Failed to deserialize IPC message: " + decoded.error().message};
    return {std::move(*decoded), {}};
}

// Looks at the socket alone, not at frames already buffered, so call it only after receive came
// back empty. An invalid channel counts as ready, which returns the caller to its own check.
bool IpcChannel::wait_readable(int timeout_ms) const {
    if (!valid())
        return true;
    pollfd ready{socket_, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&ready, 1, timeout_ms);
        if (n >= 0)
            return n > 0;
        if (errno != EINTR)
            return true;  // the next read reports what is wrong
    }
}

}  // namespace server
