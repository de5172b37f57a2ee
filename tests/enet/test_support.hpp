#pragma once
// Shared helpers of the transport tests: a hand-driven clock, an in-memory
// datagram network with an optional lossy relay, and builders for the
// datagrams a client would send.

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "enet/datagram.hpp"
#include "enet/endpoint.hpp"
#include "enet/transport.hpp"
#include "enet/udp_socket.hpp"

namespace tarko::enet::testing {

using Bytes = std::vector<std::uint8_t>;

class FakeClock final : public EnetClock {
public:
    explicit FakeClock(std::uint32_t start_ms = 100000) : ms_(start_ms) {}
    std::uint32_t steady_ms() override { return ms_; }
    // The step is added before the value is returned. With 5 us per read and the default start,
    // the first read gives 100000005 and the second 100000010. The extra never carries into
    // steady_ms, which moves only through advance.
    std::uint64_t steady_us() override {
        us_ += us_per_read_;
        return std::uint64_t{ms_} * 1000 + us_;
    }
    void advance(std::uint32_t ms) { ms_ += ms; }
    // Every read of the microsecond clock moves it on by this much.
    void set_us_per_read(std::uint64_t us) { us_per_read_ = us; }

private:
    std::uint32_t ms_;
    std::uint64_t us_ = 0;
    std::uint64_t us_per_read_ = 0;
};

// The result of from_ip is dereferenced without a check, so the text must be an address it can
// parse.
inline EnetEndpoint endpoint(const char* ip, std::uint16_t port) {
    return *EnetEndpoint::from_ip(ip, port);
}

struct Datagram {
    EnetEndpoint from;
    EnetEndpoint to;
    Bytes bytes;
};

// Datagrams in flight between in-memory sockets. `deliver` moves them into
// the receivers' inboxes; with a relay set, some are dropped, duplicated or
// held back to arrive after later ones (fixed seed, so runs repeat).
class MemoryNetwork {
public:
    struct Relay {
        double drop = 0;
        double duplicate = 0;
        double reorder = 0;
        bool silent = false;  // drops everything
    };

    explicit MemoryNetwork(std::uint32_t seed = 1) : random_(seed) {}

    void set_relay(Relay relay) { relay_ = relay; }
    void post(Datagram d) { in_flight_.push_back(std::move(d)); }

    void deliver() {
        // The batch is taken out first, so a datagram held back during this call waits for the
        // next one. Those held earlier are appended behind the newer ones, which is what makes
        // them arrive late.
        std::vector<Datagram> batch(std::make_move_iterator(in_flight_.begin()),
                                    std::make_move_iterator(in_flight_.end()));
        in_flight_.clear();
        for (auto& held : held_back_)
            batch.push_back(std::move(held));
        held_back_.clear();
        std::uniform_real_distribution<double> chance(0.0, 1.0);
        for (auto& d : batch) {
            // Draws lie in [0, 1), so the default rates of zero are never undercut and everything
            // passes in order. A silent relay skips the draw and leaves the random sequence where
            // it was.
            if (relay_.silent || chance(random_) < relay_.drop)
                continue;
            // A held datagram goes through the drop and reorder draws again at the next deliver,
            // so it can be lost or held once more.
            if (chance(random_) < relay_.reorder) {
                held_back_.push_back(std::move(d));
                continue;
            }
            // The duplicate is copied in before the original is moved from below.
            if (chance(random_) < relay_.duplicate)
                inbox(d.to).push_back(d);
            inbox(d.to).push_back(std::move(d));
        }
    }

    // Creates the inbox on first use, so datagrams can be delivered to an endpoint before any
    // socket reads there. Appending to a deque leaves references to its elements valid, so an
    // inbox a caller already holds survives new ones being added.
    std::deque<Datagram>& inbox(const EnetEndpoint& at) {
        for (auto& [where, queue] : inboxes_) {
            if (where == at)
                return queue;
        }
        inboxes_.emplace_back(at, std::deque<Datagram>{});
        return inboxes_.back().second;
    }

    // Held-back datagrams count too, so zero means another deliver would have nothing to hand
    // over.
    std::size_t in_flight() const { return in_flight_.size() + held_back_.size(); }

private:
    std::mt19937 random_;
    Relay relay_;
    std::vector<Datagram> in_flight_;
    std::vector<Datagram> held_back_;
    std::deque<std::pair<EnetEndpoint, std::deque<Datagram>>> inboxes_;
};

// Takes every datagram and keeps none: for peers whose sending is not what
// is measured or checked.
class NullSocket final : public EnetSocket {
public:
    explicit NullSocket(bool ipv6 = false) : ipv6_(ipv6) {}
    bool is_open() const override { return true; }
    bool send_to(const EnetEndpoint&, std::span<const std::uint8_t>) override { return true; }
    bool send(std::span<const std::uint8_t>) override { return true; }
    ReceiveResult receive_from(std::span<std::uint8_t>, EnetEndpoint&) override { return {}; }
    bool is_ipv6() const override { return ipv6_; }
    void close() override {}

private:
    bool ipv6_;
};

class MemorySocket final : public EnetSocket {
public:
    MemorySocket(MemoryNetwork& network, EnetEndpoint self, std::optional<EnetEndpoint> remote = {})
        : network_(network), self_(self), remote_(remote) {}

    bool is_open() const override { return open_; }
    bool send_to(const EnetEndpoint& to, std::span<const std::uint8_t> datagram) override {
        if (refuse_)
            return false;
        if (discard_)
            return true;
        sent.emplace_back(datagram.begin(), datagram.end());
        sent_to.push_back(to);
        network_.post({self_, to, Bytes(datagram.begin(), datagram.end())});
        return true;
    }
    bool send(std::span<const std::uint8_t> datagram) override {
        return remote_ && send_to(*remote_, datagram);
    }
    ReceiveResult receive_from(std::span<std::uint8_t> buffer, EnetEndpoint& from) override {
        auto& queue = network_.inbox(self_);
        if (queue.empty())
            return {};
        Datagram d = std::move(queue.front());
        queue.pop_front();
        if (d.bytes.empty())
            return {};
        if (d.bytes.size() > buffer.size())
            return {ReceiveResult::Kind::Discarded, 0};
        std::copy(d.bytes.begin(), d.bytes.end(), buffer.begin());
        from = d.from;
        return {ReceiveResult::Kind::Datagram, d.bytes.size()};
    }
    bool is_ipv6() const override { return self_.family() == AF_INET6; }

    void set_refuse(bool refuse) { refuse_ = refuse; }
    // Accept datagrams without keeping or delivering them.
    void set_discard(bool discard) { discard_ = discard; }
    void close() override { open_ = false; }
    const EnetEndpoint& self() const { return self_; }

    std::vector<Bytes> sent;            // every datagram accepted, in order
    std::vector<EnetEndpoint> sent_to;  // where each went

private:
    MemoryNetwork& network_;
    EnetEndpoint self_;
    std::optional<EnetEndpoint> remote_;
    bool open_ = true;
    bool refuse_ = false;
    bool discard_ = false;
};

// ---- datagram builders ------------------------------------------------------

inline EnetCommand make_command(EnetCommandType type, std::uint8_t channel, std::uint8_t flags,
                                std::uint32_t reliable_seq, const Bytes& payload = {}) {
    EnetCommand c;
    c.header.type = to_wire(type);
    c.header.channel = channel;
    c.header.flags = flags;
    c.header.reliable_seq = reliable_seq;
    c.payload = PayloadBuffer(std::span<const std::uint8_t>(payload));
    return c;
}

// The MTU is stored high byte first: 1200 is 0x04B0, so bytes 2 and 3 become 0x04 and 0xB0. The
// channel count sits in byte 11 and the remaining payload stays zero.
inline EnetCommand connect_command(std::uint16_t mtu = 1200, std::uint8_t channels = 2) {
    Bytes payload(32, 0);
    payload[2] = static_cast<std::uint8_t>(mtu >> 8);
    payload[3] = static_cast<std::uint8_t>(mtu);
    payload[11] = channels;
    return make_command(EnetCommandType::Connect, kControlChannel, 0x01, 1, payload);
}

// The acknowledgement has sequence number 0 itself; the number it confirms travels in a separate
// field, next to the send time the caller passes in.
inline EnetCommand ack_command(const EnetCommandHeader& acked, std::uint32_t sent_time,
                               bool unsequenced = false) {
    EnetCommand c = make_command(
        unsequenced ? EnetCommandType::AckUnsequenced : EnetCommandType::Ack, acked.channel, 0, 0);
    c.header.ack_reliable_seq = acked.reliable_seq;
    c.header.ack_sent_time = sent_time;
    return c;
}

inline Bytes build(std::uint32_t challenge, std::vector<EnetCommand> commands,
                   std::uint32_t sent_time = 0, std::uint8_t flags = 0, std::uint16_t peer_id = 0) {
    EnetDatagramHeader header;
    header.peer_id = peer_id;
    header.flags = flags;
    header.challenge = challenge;
    header.sent_time = sent_time;
    DatagramBuffer out{};
    const auto size = build_datagram(header, commands, out);
    return Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
}

// The acknowledgement of the VerifyConnect that arrived in a datagram with
// `verify_header`, as a genuine client sends it: in a datagram whose header
// carries the assigned peer id, echoing the datagram's sent time.
inline EnetCommand verify_ack(const EnetDatagramHeader& verify_header) {
    EnetCommandHeader verify;
    verify.channel = kControlChannel;
    verify.reliable_seq = 1;
    return ack_command(verify, verify_header.sent_time);
}

// Waits (bounded) until `fd` is readable; a guard against a hung test, not a
// measurement.
inline bool wait_readable(int fd, int limit_ms = 2000) {
    // poll gives 0 on a time-out and -1 on an error, and both count as not readable.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, limit_ms) == 1;
}

// Gives nullopt after the time-out and for any result other than a datagram. The sender's address
// is not passed on.
inline std::optional<Bytes> receive(UdpSocket& socket) {
    if (!wait_readable(socket.fd()))
        return std::nullopt;
    DatagramBuffer buffer{};
    EnetEndpoint from;
    const auto got = socket.receive_from(buffer, from);
    if (got.kind != ReceiveResult::Kind::Datagram)
        return std::nullopt;
    return Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got.size));
}

}  // namespace tarko::enet::testing
