#pragma once
// Non-blocking UDP socket over IPv4 or dual-stack IPv6.

#include <cstdint>

#include "enet/transport.hpp"

namespace tarko::enet {

class UdpSocket final : public EnetSocket {
public:
    UdpSocket() = default;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket() override;

    // Server side: wildcard address of the family, address reuse, 8 MiB
    // buffers, IPv6-only off for IPv6. False on failure (socket closed).
    bool bind(std::uint16_t port, bool ipv6);
    // Connecting side: an ephemeral local port connected to `remote`.
    bool connect(const EnetEndpoint& remote);
    void close() override;

    int fd() const { return fd_; }
    int descriptor() const override { return fd_; }
    std::uint16_t local_port() const override;

    bool is_open() const override { return fd_ >= 0; }
    bool send_to(const EnetEndpoint& to, std::span<const std::uint8_t> datagram) override;
    bool send(std::span<const std::uint8_t> datagram) override;
    ReceiveResult receive_from(std::span<std::uint8_t> buffer, EnetEndpoint& from) override;
    // One recvmmsg call for up to 64 slots.
    ReceiveBatch receive_many(std::span<ReceiveSlot> slots) override;
    bool is_ipv6() const override { return ipv6_; }

    SocketTraffic traffic() const override { return traffic_; }

private:
    void count_sent(std::size_t size) {
        ++traffic_.datagrams_out;
        traffic_.bytes_out += size;
    }

    SocketTraffic traffic_;
    int fd_ = -1;
    bool ipv6_ = false;
};

}  // namespace tarko::enet
