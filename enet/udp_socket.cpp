#include "enet/udp_socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

namespace tarko::enet {
namespace {

// 8 MiB. The results of the setsockopt calls are not checked: the kernel may grant less, and the
// socket is used all the same.
constexpr int kSocketBufferSize = 0x800000;
// Bounds the arrays receive_many keeps on the stack. A caller with more slots gets at most this
// many filled per call.
constexpr std::size_t kMaxBatch = 64;

// Reads the current flags first so that setting O_NONBLOCK keeps the others. The receive loops
// depend on this mode: an empty queue must return at once for them to report Drained.
bool set_non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

class SteadyClock final : public EnetClock {
public:
    std::uint32_t steady_ms() override {
        using namespace std::chrono;
        // The cast keeps the low 32 bits, so the value wraps to 0 after 2^32 ms, about 49.7 days;
        // compare times by unsigned difference. Before ::, only types and namespaces are looked
        // up, so steady_clock here is the chrono clock and not the function below.
        return static_cast<std::uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    std::uint64_t steady_us() override {
        using namespace std::chrono;
        return static_cast<std::uint64_t>(
            duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
    }
};

}  // namespace

EnetClock& steady_clock() {
    // Built on the first call and shared by all callers; the language makes that first
    // initialisation thread-safe.
    static SteadyClock clock;
    return clock;
}

UdpSocket::~UdpSocket() {
    close();
}

void UdpSocket::close() {
    if (fd_ >= 0)
        ::close(fd_);
    // Marks the socket closed, so a second close, or the destructor after an explicit one, does
    // not close a descriptor number that may since have been reused.
    fd_ = -1;
}

bool UdpSocket::bind(std::uint16_t port, bool ipv6) {
    close();
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    // No address reuse: a port another process holds (a second instance
    // started by mistake) must fail to bind here, not be shared with it.
    const int off = 0;
    if (ipv6)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof(kSocketBufferSize));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferSize, sizeof(kSocketBufferSize));
    int rc = 0;
    if (ipv6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(port);
        rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    }
    if (rc != 0 || !set_non_blocking(fd)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    ipv6_ = ipv6;
    return true;
}

bool UdpSocket::connect(const EnetEndpoint& remote) {
    close();
    const int fd = ::socket(remote.family(), SOCK_DGRAM, 0);
    if (fd < 0)
        return false;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof(kSocketBufferSize));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBufferSize, sizeof(kSocketBufferSize));
    // Connecting a UDP socket sends nothing. It fixes the destination for send, picks the local
    // port, and makes the kernel deliver only datagrams from that remote.
    if (::connect(fd, remote.sockaddr_ptr(), static_cast<socklen_t>(remote.length)) != 0 ||
        !set_non_blocking(fd)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    ipv6_ = remote.family() == AF_INET6;
    return true;
}

std::uint16_t UdpSocket::local_port() const {
    // Large enough for either family, so the same call serves IPv4 and IPv6. A closed socket or a
    // failed query gives port 0.
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return EnetEndpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&addr), len).port();
}

bool UdpSocket::send_to(const EnetEndpoint& to, std::span<const std::uint8_t> datagram) {
    if (fd_ < 0)
        return false;
    // A dual-stack socket reaches IPv4 destinations through their mapped form.
    const EnetEndpoint target = ipv6_ ? to.to_mapped_ipv6() : to;
    const auto sent = ::sendto(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                               target.sockaddr_ptr(), static_cast<socklen_t>(target.length));
    // A failed call returns -1, for example when the send buffer is full, so the size is cast to
    // the signed type for the comparison. Only datagrams accepted whole reach the counters.
    if (sent != static_cast<ssize_t>(datagram.size()))
        return false;
    count_sent(datagram.size());
    return true;
}

// Needs a socket opened by connect. One opened by bind has no default destination, so the system
// call fails and this returns false.
bool UdpSocket::send(std::span<const std::uint8_t> datagram) {
    if (fd_ < 0)
        return false;
    const auto sent = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(datagram.size()))
        return false;
    count_sent(datagram.size());
    return true;
}

ReceiveResult UdpSocket::receive_from(std::span<std::uint8_t> buffer, EnetEndpoint& from) {
    if (fd_ < 0)
        return {};
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    // MSG_TRUNC makes the call return the datagram's real length even when it did not fit. A
    // 1500-byte datagram read into 1200 bytes gives 1500, which is counted in full and then
    // reported as Discarded with `from` left unset.
    const auto got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC,
                                reinterpret_cast<sockaddr*>(&addr), &len);
    if (got <= 0)
        return {};
    ++traffic_.datagrams_in;
    traffic_.bytes_in += static_cast<std::size_t>(got);
    if (static_cast<std::size_t>(got) > buffer.size()) {
        return {ReceiveResult::Kind::Discarded, 0};
    }
    from = EnetEndpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&addr), len);
    return {ReceiveResult::Kind::Datagram, static_cast<std::size_t>(got)};
}

}  // namespace tarko::enet

namespace tarko::enet {

ReceiveBatch UdpSocket::receive_many(std::span<ReceiveSlot> slots) {
    ReceiveBatch batch;
    if (fd_ < 0) {
        batch.drained = true;
        return batch;
    }
    const std::size_t count = std::min(slots.size(), kMaxBatch);
    std::array<mmsghdr, kMaxBatch> messages{};
    std::array<iovec, kMaxBatch> vectors{};
    // Left uninitialised because the kernel writes the entries, and only those of datagrams it
    // delivered are read.
    std::array<sockaddr_storage, kMaxBatch> addresses;
    for (std::size_t i = 0; i < count; ++i) {
        vectors[i] = iovec{slots[i].buffer.data(), slots[i].buffer.size()};
        auto& header = messages[i].msg_hdr;
        header.msg_name = &addresses[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &vectors[i];
        header.msg_iovlen = 1;
    }
    // One system call fills up to `count` buffers. With no timeout given, it is the socket's
    // non-blocking mode that makes it return with what is already waiting.
    const int got = ::recvmmsg(fd_, messages.data(), static_cast<unsigned>(count), 0, nullptr);
    if (got <= 0) {
        batch.drained = true;
        return batch;
    }
    const auto received = static_cast<std::size_t>(got);
    // A short batch means the queue ran empty. A full one proves nothing, so the caller has to
    // read again.
    batch.drained = received < count;
    for (std::size_t i = 0; i < received; ++i) {
        const auto& message = messages[i];
        ++traffic_.datagrams_in;
        traffic_.bytes_in += message.msg_len;
        // Longer than the buffer, or empty: read and dropped whole.
        if ((message.msg_hdr.msg_flags & MSG_TRUNC) != 0 || message.msg_len == 0)
            continue;
        // `filled` grows by at most one per message, so it never passes i, and the slot taken is
        // either this message's own or one whose datagram was already moved or dropped.
        auto& slot = slots[batch.filled++];
        slot.size = message.msg_len;
        slot.from = EnetEndpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&addresses[i]),
                                                message.msg_hdr.msg_namelen);
        // The slot filled may lie before the buffer the datagram went to.
        if (&slot != &slots[i])
            std::copy_n(slots[i].buffer.data(), slot.size, slot.buffer.data());
    }
    return batch;
}

}  // namespace tarko::enet
