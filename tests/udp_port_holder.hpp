#pragma once
// A socket that holds a UDP port the way the server binds one: on the
// dual-stack wildcard address, without address reuse. While it is open the
// server's bind to that port fails, and so does another holder's, so it also
// tells whether a port is free.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarko::test {

class UdpPortHolder {
public:
    // Port 0 lets the system pick a free one. port() is 0 when the port
    // could not be bound (someone holds it).
    explicit UdpPortHolder(std::uint16_t port = 0) {
        fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            release();
            return;
        }
        port_ = ntohs(address.sin6_port);
    }
    ~UdpPortHolder() { release(); }
    UdpPortHolder(const UdpPortHolder&) = delete;
    UdpPortHolder& operator=(const UdpPortHolder&) = delete;

    std::uint16_t port() const { return port_; }

    // Sizes of the datagrams waiting on the socket, read without blocking.
    std::vector<std::size_t> receive_sizes() {
        std::vector<std::size_t> sizes;
        std::uint8_t buffer[2048];
        for (;;) {
            const auto got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got < 0)
                return sizes;
            sizes.push_back(static_cast<std::size_t>(got));
        }
    }

    // Lets the port go before the holder ends.
    void release() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tarko::test
