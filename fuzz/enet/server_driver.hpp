#pragma once
// Drives an EnetServer with an operation script decoded from arbitrary bytes:
// datagrams from sixteen client addresses (IPv4, the same hosts IPv4-mapped,
// and IPv6), services, clock steps, application sends and refusing sockets.
// A datagram may echo what the server's last VerifyConnect to its address
// carried, as a genuine client does, so that scripts get past the handshake
// to connected peers. Shared by the fuzzer and the regression test that
// replays its corpus.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "enet/crc.hpp"
#include "enet/datagram.hpp"
#include "enet/server.hpp"

namespace tarko::enet::fuzzing {

class ScriptClock final : public EnetClock {
public:
    std::uint32_t steady_ms() override { return ms; }
    // Each read adds a microsecond, so a time budget can run out while `ms` stands still: at ms
    // 5000 the first two reads give 5000001 and 5000002.
    std::uint64_t steady_us() override { return std::uint64_t{ms} * 1000 + ++reads; }
    std::uint32_t ms = 5000;
    std::uint64_t reads = 0;
};

class ScriptSocket final : public EnetSocket {
public:
    bool is_open() const override { return true; }
    bool send_to(const EnetEndpoint& to, std::span<const std::uint8_t> datagram) override {
        sent_bytes += datagram.size();
        if (refuse)
            return false;
        remember_verify_connect(to, datagram);
        return true;
    }
    bool send(std::span<const std::uint8_t>) override { return false; }
    ReceiveResult receive_from(std::span<std::uint8_t> buffer, EnetEndpoint& from) override {
        if (queue.empty())
            return {};
        auto [sender, bytes] = std::move(queue.front());
        queue.pop_front();
        if (bytes.empty())
            return {};
        if (bytes.size() > buffer.size())
            return {ReceiveResult::Kind::Discarded, 0};
        std::copy(bytes.begin(), bytes.end(), buffer.begin());
        from = sender;
        return {ReceiveResult::Kind::Datagram, bytes.size()};
    }
    bool is_ipv6() const override { return true; }
    void close() override {}

    // The header of the last VerifyConnect sent to `to`, if any.
    const EnetDatagramHeader* verify_sent_to(const EnetEndpoint& to) const {
        for (const auto& [where, header] : verifies) {
            if (where == to)
                return &header;
        }
        return nullptr;
    }

    std::deque<std::pair<EnetEndpoint, std::vector<std::uint8_t>>> queue;
    bool refuse = false;
    std::size_t sent_bytes = 0;
    std::vector<std::pair<EnetEndpoint, EnetDatagramHeader>> verifies;

private:
    void remember_verify_connect(const EnetEndpoint& to, std::span<const std::uint8_t> datagram) {
        ParsedDatagram parsed;
        try {
            parse_datagram(datagram, parsed);
        } catch (const ProtocolError&) {
            return;
        }
        if (parsed.commands.empty() ||
            !parsed.commands[0].header.is(EnetCommandType::VerifyConnect))
            return;
        for (auto& [where, header] : verifies) {
            if (where == to) {
                header = parsed.header;
                return;
            }
        }
        verifies.emplace_back(to, parsed.header);
    }
};

// What a genuine client does with every datagram once it got a
// VerifyConnect: the header carries the peer id it assigned, and an
// acknowledgement of it echoes the sent time of its datagram. Unchanged when
// the datagram does not parse.
inline void echo_verify_connect(std::vector<std::uint8_t>& datagram,
                                const EnetDatagramHeader& verify) {
    ParsedDatagram parsed;
    try {
        parse_datagram(datagram, parsed);
    } catch (const ProtocolError&) {
        return;
    }
    parsed.header.peer_id = verify.peer_id;
    for (auto& command : parsed.commands) {
        auto& h = command.header;
        if (h.is(EnetCommandType::Ack) && h.channel == kControlChannel && h.ack_reliable_seq == 1)
            h.ack_sent_time = verify.sent_time;
    }
    DatagramBuffer out{};
    try {
        const auto size = build_datagram(parsed.header, parsed.commands, out);
        datagram.assign(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    } catch (const std::exception&) {
    }
}

inline EnetEndpoint script_address(std::uint8_t selector) {
    static const char* const hosts[] = {
        "10.0.0.1",        "10.0.0.2",    "192.168.1.7", "::ffff:10.0.0.1",
        "::ffff:10.0.0.2", "2001:db8::1", "2001:db8::2", "::1"};
    const auto& host = hosts[selector % 8];
    return *EnetEndpoint::from_ip(host, static_cast<std::uint16_t>(4000 + (selector / 8) % 2));
}

// Runs one script. Each operation is a byte: the low 3 bits choose what to
// do, the rest parameterise it. Returns how many connections completed.
inline std::size_t run_server_script(std::span<const std::uint8_t> script) {
    ScriptClock clock;
    EnetPeerConfig config;
    config.time_base = clock.ms;
    config.disconnect_timeout = 5000;
    auto socket_owner = std::make_unique<ScriptSocket>();
    auto* socket = socket_owner.get();
    EnetServer server(config, std::move(socket_owner), clock);
    std::vector<std::shared_ptr<EnetPeer>> connected;
    std::size_t completed = 0;
    constexpr std::size_t kApplicationBytes = 1u << 20;
    std::size_t application_bytes = 0;
    server.set_connect_callback([&](std::shared_ptr<EnetPeer> peer) {
        peer->set_command_callback([](EnetCommand) {});
        connected.push_back(std::move(peer));
        ++completed;
    });

    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        const auto size = std::min(n, script.size() - at);
        auto bytes = script.subspan(at, size);
        at += size;
        return bytes;
    };
    while (at < script.size()) {
        const std::uint8_t op = script[at++];
        switch (op & 7) {
            case 0:
            case 1:
            case 2: {
                // A datagram: address selector, length, bytes. Bit 3 stamps
                // the address's own challenge, bit 4 a correct CRC, bit 5
                // echoes the address's last VerifyConnect.
                const auto head = take(2);
                if (head.size() < 2)
                    return completed;
                const auto from = script_address(head[0]);
                const auto body = take(head[1] * 5u);
                std::vector<std::uint8_t> datagram(body.begin(), body.end());
                if ((op & 0x08) && datagram.size() >= 12) {
                    const std::uint32_t challenge = 0xC0FFEE00U + head[0] % 16;
                    for (int i = 0; i < 4; ++i) {
                        datagram[8 + i] = static_cast<std::uint8_t>(challenge >> (24 - 8 * i));
                    }
                }
                if (op & 0x20) {
                    if (const auto* verify = socket->verify_sent_to(from))
                        echo_verify_connect(datagram, *verify);
                }
                if ((op & 0x10) && datagram.size() >= 16) {
                    datagram[2] = kFlagsCrc;
                    const auto crc = jamcrc(datagram, 12, 4);
                    for (int i = 0; i < 4; ++i) {
                        datagram[12 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
                    }
                }
                socket->queue.emplace_back(from, std::move(datagram));
                server.service_self();
                break;
            }
            case 3: {
                std::uint32_t budget = (op & 0x08) ? 0xFFFFFFFFU : std::uint32_t{op} >> 4;
                server.service(budget);
                break;
            }
            case 4:
                clock.ms += static_cast<std::uint32_t>(op >> 3) * 97;
                break;
            case 5: {
                // The application sends on a connected peer. Three bytes ask
                // for up to 448 KiB, whose fragmenting costs what its size
                // does: the sends of one script stop at kApplicationBytes, so
                // that a slow script points at the datagrams it feeds in.
                const auto args = take(3);
                if (args.size() < 3 || connected.empty())
                    break;
                auto& peer = connected[args[0] % connected.size()];
                const std::size_t size = std::size_t{args[1]} * std::size_t{args[2]} * 7;
                if (size > kApplicationBytes - application_bytes)
                    break;
                application_bytes += size;
                std::vector<std::uint8_t> payload(size, op);
                peer->send(payload, {static_cast<std::uint8_t>(op >> 5),
                                     static_cast<DeliveryMode>(op >> 3)});
                break;
            }
            case 6:
                socket->refuse = (op & 0x08) != 0;
                break;
            default: {
                const auto args = take(1);
                if (args.empty() || connected.empty())
                    break;
                auto& peer = connected[args[0] % connected.size()];
                if (op & 0x08) {
                    peer->disconnect((op & 0x10) != 0);
                } else {
                    server.remove_peer(peer);
                }
                break;
            }
        }
    }
    return completed;
}

}  // namespace tarko::enet::fuzzing
