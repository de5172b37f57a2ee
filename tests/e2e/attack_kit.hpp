#pragma once
// What an outsider on the internet can do to a server, over loopback: UDP
// datagrams with forged source addresses (a raw socket; the sender never
// reads a reply, as an off-path attacker who spoofs a victim's address
// cannot), victim sockets bound to those addresses that count exactly what
// the server sends them, the client side of a handshake completed blind,
// sockets that hold the admin port, and the server process's memory and CPU
// as /proc shows them. Shared by the attack tests and the attack tool.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "enet/command.hpp"
#include "ser/message.hpp"

namespace tarko::e2e {

using Bytes = std::vector<std::uint8_t>;

// An IPv4 address in 127.0.0.0/8, host byte order, and its text.
std::uint32_t loopback_address(std::uint8_t b, std::uint8_t c, std::uint8_t d);
std::string address_text(std::uint32_t address);

// Sends UDP datagrams with any source address to 127.0.0.1 through a raw
// socket. Needs root or CAP_NET_RAW; without it `available` is false and
// nothing is sent.
class ForgedSender {
public:
    ForgedSender();
    ~ForgedSender();
    ForgedSender(const ForgedSender&) = delete;
    ForgedSender& operator=(const ForgedSender&) = delete;

    bool available() const { return fd_ >= 0; }
    // Why the raw socket could not be opened.
    const std::string& error() const { return error_; }
    // True when the whole datagram left. `payload` is the UDP payload.
    bool send(std::uint32_t source, std::uint16_t source_port, std::uint16_t port,
              std::span<const std::uint8_t> payload);
    std::uint64_t bytes_sent() const { return bytes_sent_; }

private:
    int fd_ = -1;
    std::string error_;
    std::uint64_t bytes_sent_ = 0;
};

// A UDP socket bound to a forged source address: whatever the server sends
// there is counted (and kept, up to a bound).
class Victim {
public:
    Victim(std::uint32_t address, std::uint16_t port);
    ~Victim();
    Victim(const Victim&) = delete;
    Victim& operator=(const Victim&) = delete;

    bool bound() const { return fd_ >= 0; }
    std::uint32_t address() const { return address_; }
    std::uint16_t port() const { return port_; }
    // Reads what arrived so far, without waiting.
    void drain();
    // Reads for `period`, then returns the bytes received in all.
    std::uint64_t collect(std::chrono::milliseconds period);
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t datagrams() const { return datagrams_; }
    // The first datagrams received, as they came.
    const std::vector<Bytes>& kept() const { return kept_; }

private:
    int fd_ = -1;
    std::uint32_t address_ = 0;
    std::uint16_t port_ = 0;
    std::uint64_t bytes_ = 0;
    std::uint64_t datagrams_ = 0;
    std::vector<Bytes> kept_;
};

// ---- datagrams a client sends ----------------------------------------------

// A datagram with `commands`, header peer id `peer_id`.
Bytes client_datagram(std::uint16_t peer_id, std::uint32_t challenge, std::uint32_t sent_time,
                      std::vector<enet::EnetCommand> commands);
// A Connect; with `payload_size` 32 the one a genuine client sends, with 0
// the smallest the server takes (24 bytes in all).
enet::EnetCommand connect_command(std::size_t payload_size = enet::kConnectPayloadSize);
// The acknowledgement of the server's reliable command `seq` on `channel`
// (the VerifyConnect is 1 on the control channel), echoing `sent_time`.
enet::EnetCommand ack_command(std::uint8_t channel, std::uint32_t seq, std::uint32_t sent_time);
enet::EnetCommand reliable_command(std::uint8_t channel, std::uint32_t seq,
                                   std::span<const std::uint8_t> payload);

// GpBinaryV18 encodings of what a client says.
Bytes init_payload();
Bytes request_payload(const ser::OperationRequestMessage& request);

// A connection an off-path attacker tries to open in a victim's name: every
// datagram goes out with the victim's address; nothing the server answers is
// read. The sequence numbers and the control-channel acknowledgement are the
// ones a genuine client would use, so the server cannot tell the datagrams
// apart from a real client's except by what only a receiver of its replies
// knows.
class BlindSession {
public:
    BlindSession(ForgedSender& sender, std::uint32_t source, std::uint16_t source_port,
                 std::uint16_t port, std::uint32_t challenge);

    void connect(std::size_t payload_size = enet::kConnectPayloadSize);
    // Claims to have received the VerifyConnect: acknowledges it in a
    // datagram whose header carries `peer_id` (a guess), echoing `sent_time`
    // (a guess as well).
    void complete(std::uint16_t peer_id, std::uint32_t sent_time);
    // The next reliable message on channel 0 (Init, requests).
    void send_reliable(std::span<const std::uint8_t> payload);

    std::uint64_t bytes_sent() const { return bytes_sent_; }

private:
    void send(std::vector<enet::EnetCommand> commands);

    ForgedSender& sender_;
    std::uint32_t source_;
    std::uint16_t source_port_;
    std::uint16_t port_;
    std::uint32_t challenge_;
    std::uint16_t peer_id_ = 0xFFFF;
    std::uint32_t next_seq_ = 1;
    std::uint64_t bytes_sent_ = 0;
};

// ---- the server process ----------------------------------------------------

struct ProcessSample {
    std::uint64_t rss_kib = 0;
    std::uint64_t peak_rss_kib = 0;
    // User plus system time, in clock ticks.
    std::uint64_t cpu_ticks = 0;
};
std::optional<ProcessSample> sample_process(pid_t pid);
// CPU ticks per second.
long cpu_ticks_per_second();

// ---- the admin port --------------------------------------------------------

// TCP connections to 127.0.0.1:`port` made from `source` (bound before
// connecting), held open and otherwise silent; at most `count`, fewer when
// connecting fails.
class HeldConnections {
public:
    HeldConnections(std::uint16_t port, std::uint32_t source, std::size_t count);
    ~HeldConnections();
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;

    std::size_t size() const { return fds_.size(); }
    // Writes one byte on every connection still open (a trickle that never
    // ends a request line); returns how many took it.
    std::size_t trickle();
    // Connections the server has closed (read end of file or reset).
    std::size_t closed_by_server();

private:
    std::vector<int> fds_;
};

}  // namespace tarko::e2e
