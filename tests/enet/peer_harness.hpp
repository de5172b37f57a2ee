#pragma once
// An accepting-side peer driven by hand: datagrams "from the client" are
// built and handed to the peer directly, and what the peer sends is read
// back from its in-memory socket.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "enet/peer.hpp"
#include "test_support.hpp"

namespace tarko::enet::testing {

// The peer counts its time from time_base, so passing the clock's present value makes now_ms()
// start at 0. Fields not set here keep their defaults.
inline EnetPeerConfig server_config(std::uint32_t time_base) {
    EnetPeerConfig config;
    config.time_base = time_base;
    config.disconnect_timeout = 5000;
    return config;
}

struct PeerHarness {
    FakeClock clock;
    MemoryNetwork network;
    std::shared_ptr<MemorySocket> socket_ptr =
        std::make_shared<MemorySocket>(network, endpoint("127.0.0.1", 5055));
    MemorySocket& socket = *socket_ptr;
    EnetEndpoint client = endpoint("10.0.0.1", 4000);
    EnetPeerConfig config = server_config(clock.steady_ms());
    std::uint32_t challenge = 0x12345678;
    std::shared_ptr<EnetPeer> peer;
    std::vector<EnetConnectionState> states;
    std::vector<EnetCommand> delivered;
    std::vector<std::pair<LogLevel, std::string>> logs;

    // The peer receives config here, so a test changes settings before this call. The callbacks
    // are set before init_incoming() runs, so the first state, Connecting, is recorded too.
    void create() {
        peer = std::make_shared<EnetPeer>(config, clock);
        peer->set_state_callback([this](EnetConnectionState s) { states.push_back(s); });
        peer->set_command_callback([this](EnetCommand c) { delivered.push_back(std::move(c)); });
        peer->set_log_callback(
            [this](LogLevel level, const std::string& text) { logs.emplace_back(level, text); });
    }

    // The client completed the handshake (the server's part, before any
    // peer exists): the peer starts connected, with the round-trip
    // estimate untouched (200 and 5) and the Connect's acknowledgement
    // queued, which this flushes away.
    void connect(std::uint8_t channels = 2, std::uint16_t mtu = 1200) {
        config.mtu = mtu;
        config.channel_count = channels;
        create();
        AcceptedConnection accepted;
        accepted.peer_id = 1;
        accepted.challenge = challenge;
        accepted.connect = connect_command(mtu, channels).header;
        peer->accept(socket_ptr, client, accepted);
        peer->flush(true);
        socket.sent.clear();
    }

    // A with_challenge of 0 stands for the harness's own challenge, so 0 cannot be sent as a
    // foreign one. The returned size includes the headers and is the same number the peer is
    // given.
    std::size_t feed(std::vector<EnetCommand> commands, std::uint32_t with_challenge = 0,
                     std::uint32_t sent_time = 0) {
        const auto bytes =
            build(with_challenge ? with_challenge : challenge, std::move(commands), sent_time);
        auto parsed = parse_datagram(bytes);
        peer->on_datagram(parsed.header, parsed.commands, bytes.size());
        return bytes.size();
    }

    // Covers what was sent since socket.sent was last cleared, parsed anew on each call.
    std::vector<ParsedDatagram> sent() const {
        std::vector<ParsedDatagram> out;
        for (const auto& bytes : socket.sent)
            out.push_back(parse_datagram(bytes));
        return out;
    }

    // The last sent command of that type, with the sent time of its datagram.
    std::pair<EnetCommandHeader, std::uint32_t> find_sent(EnetCommandType type) const {
        // Stays value-initialised when nothing matches. A later match replaces an earlier one, so
        // a retransmitted command comes back with its newest sent time.
        std::pair<EnetCommandHeader, std::uint32_t> found{};
        for (const auto& d : sent()) {
            for (const auto& c : d.commands) {
                if (c.header.is(type))
                    found = {c.header, d.header.sent_time};
            }
        }
        return found;
    }

    std::size_t count_sent(EnetCommandType type) const {
        std::size_t n = 0;
        for (const auto& d : sent()) {
            for (const auto& c : d.commands)
                n += c.header.is(type) ? 1 : 0;
        }
        return n;
    }

    std::vector<std::string> delivered_texts() const {
        std::vector<std::string> out;
        for (const auto& c : delivered) {
            out.emplace_back(c.payload.span().begin(), c.payload.span().end());
        }
        return out;
    }
};

inline Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

inline EnetCommand reliable(std::uint32_t seq, const std::string& payload,
                            std::uint8_t channel = 0) {
    return make_command(EnetCommandType::SendReliable, channel, 0x01, seq, text(payload));
}

inline EnetCommand unreliable(std::uint32_t reliable_seq, std::uint32_t unreliable_seq,
                              const std::string& payload, std::uint8_t channel = 0) {
    auto c =
        make_command(EnetCommandType::SendUnreliable, channel, 0x00, reliable_seq, text(payload));
    c.header.unreliable_seq = unreliable_seq;
    return c;
}

inline EnetCommand unsequenced(std::uint32_t group, const std::string& payload) {
    auto c = make_command(EnetCommandType::SendUnsequenced, 0, 0x02, 0, text(payload));
    c.header.unsequenced_group = group;
    return c;
}

inline EnetCommand fragment(EnetCommandType type, std::uint32_t start, std::uint32_t number,
                            std::uint32_t count, std::uint32_t total, std::uint32_t offset,
                            const Bytes& payload, std::uint8_t channel = 0) {
    const std::uint8_t flags = type == EnetCommandType::SendFragment ? 0x01 : 0x03;
    // Each fragment has its own sequence number: start 2 and number 1 give 3.
    auto c = make_command(type, channel, flags, start + number, payload);
    c.header.fragment_start_seq = start;
    c.header.fragment_number = number;
    c.header.fragment_count = count;
    c.header.total_length = total;
    c.header.fragment_offset = offset;
    return c;
}

}  // namespace tarko::enet::testing
