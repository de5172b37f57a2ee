// Memory held by one idle connected peer on the accepting side: heap bytes
// that stay allocated, plus payload blocks it keeps from the shared pool.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench/heap_bytes.hpp"
#include "enet/datagram.hpp"
#include "enet/peer.hpp"

namespace tarko::enet {
namespace {

class ManualClock final : public EnetClock {
public:
    std::uint32_t steady_ms() override { return ms; }
    // Widened before multiplying so the product cannot wrap at 32 bits. The starting 1000 ms reads
    // as 1,000,000 µs, so both clocks agree.
    std::uint64_t steady_us() override { return std::uint64_t{ms} * 1000; }
    std::uint32_t ms = 1000;
};

// Remembers the last datagram the peer sent, so the script can acknowledge it.
class LastDatagramSocket final : public EnetSocket {
public:
    bool is_open() const override { return true; }
    bool send_to(const EnetEndpoint&, std::span<const std::uint8_t> d) override {
        // Each send replaces the one before, so of several datagrams in a row only the final one
        // can be acknowledged.
        last.assign(d.begin(), d.end());
        return true;
    }
    bool send(std::span<const std::uint8_t>) override { return false; }
    ReceiveResult receive_from(std::span<std::uint8_t>, EnetEndpoint&) override { return {}; }
    bool is_ipv6() const override { return false; }
    void close() override {}
    std::vector<std::uint8_t> last;
};

// Feeds `commands` to the peer as one client datagram.
void feed(EnetPeer& peer, std::vector<EnetCommand> commands, std::uint32_t challenge) {
    EnetDatagramHeader header;
    header.challenge = challenge;
    DatagramBuffer bytes{};
    // Encoding and parsing again gives the peer commands that have passed through the wire format,
    // along with the real datagram size.
    const auto size = build_datagram(header, commands, bytes);
    auto parsed = parse_datagram({bytes.data(), size});
    peer.on_datagram(parsed.header, parsed.commands, size);
}

// Acknowledges every reliable command in the peer's last datagram.
void acknowledge_last(EnetPeer& peer, LastDatagramSocket& socket, std::uint32_t challenge) {
    if (socket.last.empty())
        return;
    auto parsed = parse_datagram(socket.last);
    std::vector<EnetCommand> acks;
    for (const auto& c : parsed.commands) {
        // Commands without the reliable flag expect no answer. If none is left, no datagram is fed
        // at all.
        if (!(c.header.flags & kCommandFlagReliable))
            continue;
        EnetCommand ack;
        ack.header.type =
            to_wire((c.header.flags & kCommandFlagUnsequenced) ? EnetCommandType::AckUnsequenced
                                                               : EnetCommandType::Ack);
        ack.header.channel = c.header.channel;
        // The acknowledgement repeats the command's own sequence number, but the sent time belongs
        // to the whole datagram, so all acknowledgements made here share it.
        ack.header.ack_reliable_seq = c.header.reliable_seq;
        ack.header.ack_sent_time = parsed.header.sent_time;
        acks.push_back(std::move(ack));
    }
    if (!acks.empty())
        feed(peer, std::move(acks), challenge);
}

EnetCommand client_command(EnetCommandType type, std::uint8_t channel, std::uint32_t seq,
                           std::size_t payload) {
    EnetCommand c;
    c.header.type = to_wire(type);
    c.header.channel = channel;
    c.header.flags = 0x01;
    c.header.reliable_seq = seq;
    c.payload = PayloadBuffer(std::vector<std::uint8_t>(payload, 1));
    return c;
}

void BM_IdlePeerFootprint(benchmark::State& state) {
    const std::uint32_t challenge = 0x1234;
    for (auto _ : state) {
        ManualClock clock;
        auto socket_ptr = std::make_shared<LastDatagramSocket>();
        auto& socket = *socket_ptr;
        EnetPeerConfig config;
        config.time_base = clock.ms;
        const auto endpoint = *EnetEndpoint::from_ip("10.0.0.1", 4000);
        {
            // Warm the block pool so blocks the peer keeps show up below.
            std::vector<PayloadBuffer> warm(64, PayloadBuffer(std::size_t{1}));
            std::vector<PayloadBuffer> warm_large(64, PayloadBuffer(kPayloadBlockSize));
        }
        const std::int64_t heap_before = live_heap_bytes();
        const auto pool_before = payload_pool_free_blocks();
        const auto small_pool_before = payload_pool_free_small_blocks();

        auto peer = std::make_shared<EnetPeer>(config, clock);
        peer->set_command_callback([&peer](EnetCommand c) {
            peer->send(c.payload.span(), {c.header.channel, DeliveryMode::Reliable});
        });
        AcceptedConnection accepted;
        accepted.peer_id = 1;
        accepted.challenge = challenge;
        accepted.connect.channel = kControlChannel;
        accepted.connect.reliable_seq = 1;
        peer->accept(socket_ptr, endpoint, accepted);
        // A request and its answer on both application channels, then a
        // few idle seconds of pings.
        std::vector<EnetCommand> requests;
        requests.push_back(client_command(EnetCommandType::SendReliable, 0, 1, 60));
        requests.push_back(client_command(EnetCommandType::SendReliable, 1, 1, 60));
        feed(*peer, std::move(requests), challenge);
        for (int second = 0; second < 10; ++second) {
            peer->service();
            acknowledge_last(*peer, socket, challenge);
            clock.ms += 1001;
        }
        peer->service();
        acknowledge_last(*peer, socket, challenge);

        const std::int64_t heap = live_heap_bytes() - heap_before;
        const auto pool_taken = static_cast<std::int64_t>(pool_before) -
                                static_cast<std::int64_t>(payload_pool_free_blocks());
        const auto small_pool_taken = static_cast<std::int64_t>(small_pool_before) -
                                      static_cast<std::int64_t>(payload_pool_free_small_blocks());
        const auto total = heap + pool_taken * static_cast<std::int64_t>(kPayloadBlockSize) +
                           small_pool_taken * static_cast<std::int64_t>(kSmallPayloadBlockSize);
        state.counters["bytes_per_idle_peer"] = static_cast<double>(total);
        state.counters["sizeof_peer"] = static_cast<double>(sizeof(EnetPeer));
        benchmark::DoNotOptimize(peer);
    }
}
BENCHMARK(BM_IdlePeerFootprint)->Iterations(1);

}  // namespace
}  // namespace tarko::enet

BENCHMARK_MAIN();
