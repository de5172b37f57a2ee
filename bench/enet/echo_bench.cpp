// Loopback echo throughput: connecting-side peers send reliable 64-byte
// messages to an EnetServer whose application echoes each one back, beside a
// plain UDP echo (one datagram per message, recv and send on one socket) as
// the physical baseline. Both run in this one thread, so the figures compare
// the work per message on the same machine.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "enet/client.hpp"
#include "enet/server.hpp"

namespace tarko::enet {
namespace {

// Sends a burst of 32 messages per client, then services both ends until the running total of
// echoes matches the total sent, so no burst overlaps the next. With 4 clients that is 128
// messages an iteration. The transport benchmark first needs its peers accepted and settled, which
// happens before its clock starts; the UDP one has no such phase. Each leaves its rate in a
// global, and main() compares the two once all benchmarks have run.
constexpr int kBurst = 32;
// Bounds the wait for connections by rounds, not time, since pump() is called without sleeping.
constexpr int kMaxRounds = 20000;
// Echoes not back within this long count as lost.
constexpr auto kPatience = std::chrono::seconds(5);

bool patient(std::chrono::steady_clock::time_point since) {
    return std::chrono::steady_clock::now() - since < kPatience;
}

// Zero means no run has finished: the error paths return before storing a rate. The library may
// call a benchmark several times while it searches for an iteration count, and the last call's
// value stays.
double g_enet_rate = 0;
double g_raw_rate = 0;

EnetPeerConfig bench_config() {
    EnetPeerConfig config;
    config.disconnect_timeout = 5000;
    // One benchmark client sends far more than a game client may per second.
    config.command_rate_limit = 0xFFFFFFFF;
    return config;
}

// A timeout of 0 only looks and returns at once. Timeouts and poll errors both count as not
// readable.
bool readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

void BM_EnetEcho(benchmark::State& state) {
    const auto clients_count = static_cast<int>(state.range(0));
    EnetServer server(bench_config());
    if (!server.bind(0, false)) {
        state.SkipWithError("bind failed");
        return;
    }
    std::vector<std::shared_ptr<EnetPeer>> server_peers;
    server.set_connect_callback([&](std::shared_ptr<EnetPeer> peer) {
        // The callback keeps a plain pointer because a shared_ptr stored inside the peer's own
        // callback would keep the peer alive for good. It is taken before the move below empties
        // `peer`; server_peers then holds the ownership.
        auto* raw = peer.get();
        peer->set_command_callback([raw](EnetCommand c) {
            raw->send(c.payload.span(), {c.header.channel, DeliveryMode::Reliable});
        });
        server_peers.push_back(std::move(peer));
    });
    // The port is read back from the server because bind was asked for port 0, meaning any free
    // one.
    const auto address = *EnetEndpoint::from_ip("127.0.0.1", server.local_port());
    std::vector<std::unique_ptr<EnetClient>> clients;
    std::uint64_t echoed = 0;
    for (int i = 0; i < clients_count; ++i) {
        clients.push_back(std::make_unique<EnetClient>(bench_config()));
        clients.back()->peer().set_command_callback([&echoed](EnetCommand) { ++echoed; });
        clients.back()->connect(address);
    }
    // The steps follow a message on its way: out of the clients, into the server, back out, and
    // into the clients.
    auto pump = [&] {
        for (auto& c : clients)
            c->service();
        if (readable(server.socket_fd(), 0))
            server.service_self();
        // Renewed at the largest value in each round so that it does not limit the work.
        std::uint32_t budget = 0xFFFFFFFF;
        server.service(budget);
        for (auto& c : clients)
            c->receive();
    };
    // The callback adds one entry to server_peers for each accepted peer, so equal sizes mean
    // every client has been accepted.
    for (int i = 0; i < kMaxRounds && server_peers.size() < clients.size(); ++i)
        pump();
    for (int i = 0; i < 50; ++i)
        pump();  // let the handshakes settle
    const std::vector<std::uint8_t> message(64, 0x42);
    std::uint64_t sent = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (auto& c : clients) {
            for (int m = 0; m < kBurst; ++m)
                c->peer().send(message, {0, DeliveryMode::Reliable});
        }
        // Both totals run on across iterations, so they can be compared directly: after the third
        // iteration with 4 clients, 384 echoes are expected.
        sent += static_cast<std::uint64_t>(clients_count) * kBurst;
        const auto burst_start = std::chrono::steady_clock::now();
        // Patience starts anew with each burst, so a long benchmark does not use it up.
        while (echoed < sent && patient(burst_start))
            pump();
        if (echoed < sent) {
            state.SkipWithError("echoes missing");
            return;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_enet_rate = static_cast<double>(echoed) / seconds;
    state.counters["msgs_per_s"] = g_enet_rate;
}
BENCHMARK(BM_EnetEcho)->Arg(4)->UseRealTime()->MinTime(2.0);

// Has the same burst size, message size and client count as the transport benchmark, so the two
// rates can be divided. Nothing is sent again here, so one lost datagram makes the burst wait out
// its patience and fail.
void BM_RawUdpEcho(benchmark::State& state) {
    const auto clients_count = static_cast<int>(state.range(0));
    UdpSocket server;
    if (!server.bind(0, false)) {
        state.SkipWithError("bind failed");
        return;
    }
    const auto address = *EnetEndpoint::from_ip("127.0.0.1", server.local_port());
    std::vector<std::unique_ptr<UdpSocket>> clients;
    for (int i = 0; i < clients_count; ++i) {
        clients.push_back(std::make_unique<UdpSocket>());
        clients.back()->connect(address);
    }
    DatagramBuffer buffer{};
    const std::vector<std::uint8_t> message(64, 0x42);
    std::uint64_t sent = 0, echoed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (auto& c : clients) {
            for (int m = 0; m < kBurst; ++m)
                c->send(message);
        }
        sent += static_cast<std::uint64_t>(clients_count) * kBurst;
        const auto burst_start = std::chrono::steady_clock::now();
        while (echoed < sent && patient(burst_start)) {
            {
                EnetEndpoint from;
                // Drains the socket, answering each datagram to its own sender before the shared
                // buffer is overwritten by the next. Any other result ends the drain.
                for (;;) {
                    const auto got = server.receive_from(buffer, from);
                    if (got.kind != ReceiveResult::Kind::Datagram)
                        break;
                    server.send_to(from, {buffer.data(), got.size});
                }
            }
            for (auto& c : clients) {
                EnetEndpoint from;
                while (c->receive_from(buffer, from).kind == ReceiveResult::Kind::Datagram) {
                    ++echoed;
                }
            }
        }
        if (echoed < sent) {
            state.SkipWithError("echoes missing");
            return;
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    g_raw_rate = static_cast<double>(echoed) / seconds;
    state.counters["msgs_per_s"] = g_raw_rate;
}
BENCHMARK(BM_RawUdpEcho)->Arg(4)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace tarko::enet

// Written out instead of using BENCHMARK_MAIN because the ratio can be printed only after both
// benchmarks have run.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    using tarko::enet::g_enet_rate;
    using tarko::enet::g_raw_rate;
    // A filter on the command line may leave one benchmark out; its rate is then 0 and no ratio is
    // printed. Rates of 500,000 and 1,000,000 would give 0.50.
    if (g_enet_rate > 0 && g_raw_rate > 0) {
        std::printf("transport %.0f msgs/s, raw UDP %.0f msgs/s, ratio %.2f\n", g_enet_rate,
                    g_raw_rate, g_enet_rate / g_raw_rate);
    }
    return 0;
}
