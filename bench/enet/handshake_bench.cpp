// The handshake's hot paths: a Connect from a new address (the cost every
// forged Connect of a flood imposes, with the half-open table full, so each
// one evicts), the completion check, and the free-id structure.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "enet/datagram.hpp"
#include "enet/handshake.hpp"
#include "enet/peer_ids.hpp"
#include "enet/server.hpp"
#include "tests/enet/test_support.hpp"

namespace tarko::enet {
namespace {

using testing::NullSocket;

class StillClock final : public EnetClock {
public:
    std::uint32_t steady_ms() override { return ms; }
    std::uint64_t steady_us() override { return std::uint64_t{ms} * 1000; }
    std::uint32_t ms = 1000;
};

std::vector<std::uint8_t> connect_datagram() {
    EnetCommand connect;
    connect.header.type = to_wire(EnetCommandType::Connect);
    connect.header.channel = kControlChannel;
    connect.header.flags = kCommandFlagReliable;
    connect.header.reliable_seq = 1;
    EnetDatagramHeader header;
    header.peer_id = 0xFFFF;
    header.challenge = 0x12345678;
    DatagramBuffer out{};
    const auto size = build_datagram(header, std::vector<EnetCommand>{connect}, out);
    return {out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size)};
}

EnetEndpoint address(std::uint32_t n) {
    const std::string ip = "10." + std::to_string((n >> 16) & 0xFF) + "." +
                           std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF);
    return *EnetEndpoint::from_ip(ip, static_cast<std::uint16_t>(1024 + n % 60000));
}

void BM_ConnectFromANewAddressWhileTheTableIsFull(benchmark::State& state) {
    StillClock clock;
    EnetPeerConfig config;
    config.time_base = clock.ms;
    EnetServer server(config, std::make_shared<NullSocket>(/*ipv6=*/true), clock);
    server.set_half_open_limits({static_cast<std::uint32_t>(state.range(0)), 64, 1024, 3000});
    const auto datagram = connect_datagram();
    // Addresses made up front: building their text is not the handshake.
    constexpr std::uint32_t kAddresses = 1 << 17;
    std::vector<EnetEndpoint> addresses;
    addresses.reserve(kAddresses);
    for (std::uint32_t n = 0; n < kAddresses; ++n)
        addresses.push_back(address(n));
    for (std::uint32_t n = 0; n < static_cast<std::uint32_t>(state.range(0)); ++n)
        server.on_datagram(datagram, addresses[n]);
    std::uint32_t next = 0;
    for (auto _ : state) {
        server.on_datagram(datagram, addresses[next++ % kAddresses]);
    }
    state.counters["half_open"] = static_cast<double>(server.half_open_count());
}
BENCHMARK(BM_ConnectFromANewAddressWhileTheTableIsFull)->Arg(1024)->Arg(32768);

void BM_CompletionCheck(benchmark::State& state) {
    const KeyedHash secret = KeyedHash::random();
    HalfOpen entry;
    entry.address = *AddressKey::of(address(7));
    entry.challenge = 0x12345678;
    entry.peer_id = preferred_peer_id(secret, entry.address, entry.challenge);
    entry.stamps[0] = verify_stamp(secret, entry, 123456);
    entry.sendings = 1;
    EnetDatagramHeader header;
    header.peer_id = entry.peer_id;
    header.challenge = entry.challenge;
    EnetCommandHeader ack;
    ack.type = to_wire(EnetCommandType::Ack);
    ack.channel = kControlChannel;
    ack.ack_reliable_seq = 1;
    ack.ack_sent_time = entry.stamps[0];
    for (auto _ : state) {
        benchmark::DoNotOptimize(acknowledges_verify_connect(ack) &&
                                 proves_receipt(secret, entry, header, ack, 123460));
    }
}
BENCHMARK(BM_CompletionCheck);

void BM_IdAndStampOfANewConnection(benchmark::State& state) {
    const KeyedHash secret = KeyedHash::random();
    HalfOpen entry;
    entry.address = *AddressKey::of(address(7));
    for (auto _ : state) {
        ++entry.challenge;
        entry.peer_id = preferred_peer_id(secret, entry.address, entry.challenge);
        benchmark::DoNotOptimize(verify_stamp(secret, entry, 123456));
    }
}
BENCHMARK(BM_IdAndStampOfANewConnection);

// Taking a random id and giving one back, with the given number held.
void BM_FreePeerIds(benchmark::State& state) {
    FreePeerIds ids;
    std::vector<std::uint16_t> held;
    for (std::int64_t i = 0; i < state.range(0); ++i)
        held.push_back(*ids.take_at(static_cast<std::uint64_t>(i) * 7919));
    std::uint64_t position = 1;
    std::size_t at = 0;
    for (auto _ : state) {
        position = position * 6364136223846793005ULL + 1442695040888963407ULL;
        const auto id = ids.take_at(position >> 16);
        ids.release(held[at]);
        held[at] = *id;
        at = (at + 1) % held.size();
    }
}
BENCHMARK(BM_FreePeerIds)->Arg(100)->Arg(65000);

}  // namespace
}  // namespace tarko::enet

BENCHMARK_MAIN();
