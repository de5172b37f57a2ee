#pragma once
// Reads the datagrams waiting on one socket with as few system calls as
// possible: one recvmmsg for up to kSize datagrams, and no second call to
// learn that the socket is empty when the first one came back short. One
// batch serves all players of a worker, so its buffers cost nothing per
// player. After each call the caller may act (a transport delivers what
// arrived), so that a backlog never reaches a receive window all at once.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <span>

namespace tarko::bots {

class ReceiveBatch {
public:
    // Eight full datagrams carry fewer unreliable commands than a channel's
    // 256-slot receive window holds.
    static constexpr int kSize = 8;
    static constexpr std::size_t kDatagram = 1500;

    // Calls `take(bytes)` for each datagram waiting on `fd`, and
    // `after_batch()` after each batch; returns how many datagrams there were.
    template <class Take, class AfterBatch>
    std::size_t drain(int fd, Take take, AfterBatch after_batch) {
        std::size_t count = 0;
        for (;;) {
            for (int i = 0; i < kSize; ++i) {
                iov_[i] = {buffers_[i].data(), kDatagram};
                messages_[i] = {};
                messages_[i].msg_hdr.msg_iov = &iov_[i];
                messages_[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(fd, messages_.data(), kSize, MSG_DONTWAIT, nullptr);
            if (got <= 0)
                return count;
            for (int i = 0; i < got; ++i) {
                // A datagram longer than the buffer is cut: no transport sends one.
                if ((messages_[i].msg_hdr.msg_flags & MSG_TRUNC) == 0)
                    take(std::span<const std::uint8_t>(buffers_[i].data(), messages_[i].msg_len));
            }
            count += static_cast<std::size_t>(got);
            after_batch();
            if (got < kSize)
                return count;
        }
    }

private:
    std::array<std::array<std::uint8_t, kDatagram>, kSize> buffers_{};
    std::array<iovec, kSize> iov_{};
    std::array<mmsghdr, kSize> messages_{};
};

}  // namespace tarko::bots
