#include "attack_kit.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "enet/datagram.hpp"
#include "ser/gp_binary_v18.hpp"

namespace tarko::e2e {
namespace {

constexpr std::size_t kKeptDatagrams = 64;

sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    addr.sin_port = htons(port);
    return addr;
}

}  // namespace

std::uint32_t loopback_address(std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (127U << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

std::string address_text(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// ---- ForgedSender -----------------------------------------------------------

ForgedSender::ForgedSender() {
    fd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd_ < 0) {
        error_ = std::string("raw socket: ") + std::strerror(errno) +
                 " (forging source addresses needs root or CAP_NET_RAW)";
        return;
    }
    const int buffer = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
}

ForgedSender::~ForgedSender() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool ForgedSender::send(std::uint32_t source, std::uint16_t source_port, std::uint16_t port,
                        std::span<const std::uint8_t> payload) {
    if (fd_ < 0)
        return false;
    std::array<std::uint8_t, 1500> packet{};
    const std::size_t total = sizeof(iphdr) + sizeof(udphdr) + payload.size();
    if (total > packet.size())
        return false;
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(total));
    ip->saddr = htonl(source);
    ip->daddr = htonl(INADDR_LOOPBACK);
    // The kernel fills in the identification and the header checksum.
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(source_port);
    udp->dest = htons(port);
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));
    udp->check = 0;  // none: allowed over IPv4
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
    const sockaddr_in to = ipv4(INADDR_LOOPBACK, port);
    for (;;) {
        const auto sent = ::sendto(fd_, packet.data(), total, 0,
                                   reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (sent == static_cast<ssize_t>(total)) {
            bytes_sent_ += payload.size();
            return true;
        }
        // A full send buffer: wait for room rather than lose the datagram.
        if (sent < 0 && (errno == ENOBUFS || errno == EAGAIN)) {
            pollfd writable{fd_, POLLOUT, 0};
            ::poll(&writable, 1, 10);
            continue;
        }
        return false;
    }
}

// ---- Victim -----------------------------------------------------------------

Victim::Victim(std::uint32_t address, std::uint16_t port) : address_(address), port_(port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int buffer = 8 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    const sockaddr_in addr = ipv4(address, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return;
    }
    if (port == 0) {
        sockaddr_in bound{};
        socklen_t len = sizeof(bound);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        port_ = ntohs(bound.sin_port);
    }
    fd_ = fd;
}

Victim::~Victim() {
    if (fd_ >= 0)
        ::close(fd_);
}

void Victim::drain() {
    if (fd_ < 0)
        return;
    std::array<std::uint8_t, 2048> buffer{};
    for (;;) {
        const auto got = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (got <= 0)
            return;
        bytes_ += static_cast<std::uint64_t>(got);
        ++datagrams_;
        if (kept_.size() < kKeptDatagrams)
            kept_.emplace_back(buffer.begin(), buffer.begin() + got);
    }
}

std::uint64_t Victim::collect(std::chrono::milliseconds period) {
    const auto end = std::chrono::steady_clock::now() + period;
    for (;;) {
        drain();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || fd_ < 0)
            return bytes_;
        pollfd readable{fd_, POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    }
}

// ---- datagrams --------------------------------------------------------------

Bytes client_datagram(std::uint16_t peer_id, std::uint32_t challenge, std::uint32_t sent_time,
                      std::vector<enet::EnetCommand> commands) {
    enet::EnetDatagramHeader header;
    header.peer_id = peer_id;
    header.challenge = challenge;
    header.sent_time = sent_time;
    enet::DatagramBuffer out{};
    const auto size = enet::build_datagram(header, commands, out);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

enet::EnetCommand connect_command(std::size_t payload_size) {
    enet::EnetCommand command;
    command.header.type = enet::to_wire(enet::EnetCommandType::Connect);
    command.header.channel = enet::kControlChannel;
    command.header.flags = enet::kCommandFlagReliable;
    command.header.reliable_seq = 1;
    Bytes payload(payload_size, 0);
    if (payload_size >= 12) {
        payload[2] = 0x04;  // MTU 1200
        payload[3] = 0xB0;
        payload[11] = 2;  // channels
    }
    command.payload = enet::PayloadBuffer(std::span<const std::uint8_t>(payload));
    return command;
}

enet::EnetCommand ack_command(std::uint8_t channel, std::uint32_t seq, std::uint32_t sent_time) {
    enet::EnetCommand command;
    command.header.type = enet::to_wire(enet::EnetCommandType::Ack);
    command.header.channel = channel;
    command.header.ack_reliable_seq = seq;
    command.header.ack_sent_time = sent_time;
    return command;
}

enet::EnetCommand reliable_command(std::uint8_t channel, std::uint32_t seq,
                                   std::span<const std::uint8_t> payload) {
    enet::EnetCommand command;
    command.header.type = enet::to_wire(enet::EnetCommandType::SendReliable);
    command.header.channel = channel;
    command.header.flags = enet::kCommandFlagReliable;
    command.header.reliable_seq = seq;
    command.payload = enet::PayloadBuffer(payload);
    return command;
}

Bytes init_payload() {
    ser::InitMessage init;
    init.protocol_major = 1;
    init.protocol_minor = 8;
    return *ser::GpBinaryV18().encode_message(ser::MessageEnvelope{init, false});
}

Bytes request_payload(const ser::OperationRequestMessage& request) {
    return *ser::GpBinaryV18().encode_message(ser::MessageEnvelope{request, false});
}

// ---- BlindSession -----------------------------------------------------------

BlindSession::BlindSession(ForgedSender& sender, std::uint32_t source, std::uint16_t source_port,
                           std::uint16_t port, std::uint32_t challenge)
    : sender_(sender),
      source_(source),
      source_port_(source_port),
      port_(port),
      challenge_(challenge) {}

void BlindSession::send(std::vector<enet::EnetCommand> commands) {
    const Bytes datagram = client_datagram(peer_id_, challenge_, 0, std::move(commands));
    if (sender_.send(source_, source_port_, port_, datagram))
        bytes_sent_ += datagram.size();
}

void BlindSession::connect(std::size_t payload_size) {
    std::vector<enet::EnetCommand> commands;
    commands.push_back(connect_command(payload_size));
    send(std::move(commands));
}

void BlindSession::complete(std::uint16_t peer_id, std::uint32_t sent_time) {
    peer_id_ = peer_id;
    std::vector<enet::EnetCommand> commands;
    commands.push_back(ack_command(enet::kControlChannel, 1, sent_time));
    send(std::move(commands));
}

void BlindSession::send_reliable(std::span<const std::uint8_t> payload) {
    std::vector<enet::EnetCommand> commands;
    commands.push_back(reliable_command(0, next_seq_++, payload));
    send(std::move(commands));
}

// ---- the server process -----------------------------------------------------

std::optional<ProcessSample> sample_process(pid_t pid) {
    ProcessSample sample;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    if (!status)
        return std::nullopt;
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string name;
        std::uint64_t value = 0;
        fields >> name >> value;
        if (name == "VmRSS:")
            sample.rss_kib = value;
        else if (name == "VmHWM:")
            sample.peak_rss_kib = value;
    }
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold
    // blanks: state is field 3, utime 14 and stime 15.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    for (int index = 3; rest >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    sample.cpu_ticks = utime + stime;
    return sample;
}

long cpu_ticks_per_second() {
    return ::sysconf(_SC_CLK_TCK);
}

// ---- HeldConnections --------------------------------------------------------

HeldConnections::HeldConnections(std::uint16_t port, std::uint32_t source, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        const sockaddr_in local = ipv4(source, 0);
        const sockaddr_in remote = ipv4(INADDR_LOOPBACK, port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd);
            break;
        }
        // A server that stopped accepting leaves the connection waiting in
        // its backlog or dropped: held either way, it is not waited for long.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
            if (errno != EINPROGRESS) {
                ::close(fd);
                break;
            }
            pollfd writable{fd, POLLOUT, 0};
            ::poll(&writable, 1, 100);
        }
        fds_.push_back(fd);
    }
}

HeldConnections::~HeldConnections() {
    for (const int fd : fds_)
        ::close(fd);
}

std::size_t HeldConnections::trickle() {
    std::size_t took = 0;
    const char byte = 'G';
    for (const int fd : fds_) {
        if (::send(fd, &byte, 1, MSG_NOSIGNAL) == 1)
            ++took;
    }
    return took;
}

std::size_t HeldConnections::closed_by_server() {
    std::size_t closed = 0;
    for (const int fd : fds_) {
        char buffer[256];
        const auto got = ::recv(fd, buffer, sizeof(buffer), MSG_PEEK);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            ++closed;
    }
    return closed;
}

}  // namespace tarko::e2e
