#pragma once
// The seams under the transport: the datagram socket and the clock. Peers and
// servers run the same code over real UDP sockets and the steady clock, or
// over an in-memory network and a hand-driven clock in tests and fuzzing.

#include <cstddef>
#include <cstdint>
#include <span>

#include "enet/endpoint.hpp"

namespace tarko::enet {

struct ReceiveResult {
    enum class Kind : std::uint8_t {
        Datagram,   // `size` bytes arrived from `from`
        Discarded,  // a datagram was read but dropped (too large, empty); read on
        Drained,    // nothing waiting, socket closed or failed: stop reading
    };
    Kind kind = Kind::Drained;
    std::size_t size = 0;
};

// One datagram of a batch read: the caller provides `buffer`.
struct ReceiveSlot {
    std::span<std::uint8_t> buffer;
    EnetEndpoint from;
    std::size_t size = 0;
};

struct ReceiveBatch {
    std::size_t filled = 0;  // slots holding a datagram, from the first on
    bool drained = false;    // nothing more waiting (or closed, or failed)
};

// Datagrams and bytes that went through a socket, for the operator's metrics.
struct SocketTraffic {
    std::uint64_t datagrams_in = 0;
    std::uint64_t datagrams_out = 0;
    std::uint64_t bytes_in = 0;
    std::uint64_t bytes_out = 0;
};

class EnetSocket {
public:
    virtual ~EnetSocket() = default;

    virtual bool is_open() const = 0;
    // True only when the socket accepted the whole datagram.
    virtual bool send_to(const EnetEndpoint& to, std::span<const std::uint8_t> datagram) = 0;
    // Send on a socket connected to one remote address.
    virtual bool send(std::span<const std::uint8_t> datagram) = 0;
    virtual ReceiveResult receive_from(std::span<std::uint8_t> buffer, EnetEndpoint& from) = 0;
    // Reads waiting datagrams into `slots` in arrival order; discarded ones
    // take no slot. Not drained means more may be waiting.
    virtual ReceiveBatch receive_many(std::span<ReceiveSlot> slots) {
        ReceiveBatch batch;
        while (batch.filled < slots.size()) {
            auto& slot = slots[batch.filled];
            const auto received = receive_from(slot.buffer, slot.from);
            if (received.kind == ReceiveResult::Kind::Drained) {
                batch.drained = true;
                break;
            }
            if (received.kind == ReceiveResult::Kind::Datagram) {
                slot.size = received.size;
                ++batch.filled;
            }
        }
        return batch;
    }
    // True when addresses are IPv6 (IPv4 peers then appear as mapped addresses).
    virtual bool is_ipv6() const = 0;
    // After closing, sends fail and `is_open` is false.
    virtual void close() = 0;

    // For the owner's readiness wait: the descriptor that becomes readable
    // when datagrams arrive; -1 for a socket that has none (in memory).
    virtual int descriptor() const { return -1; }
    // The local port, 0 when unbound or not a network socket.
    virtual std::uint16_t local_port() const { return 0; }
    // What went through the socket, for the operator's metrics.
    virtual SocketTraffic traffic() const { return {}; }
};

class EnetClock {
public:
    virtual ~EnetClock() = default;
    // Steady clock in whole milliseconds, truncated to 32 bits.
    virtual std::uint32_t steady_ms() = 0;
    // Steady clock in microseconds (time budgets).
    virtual std::uint64_t steady_us() = 0;
};

// The process's steady clock.
EnetClock& steady_clock();

}  // namespace tarko::enet
