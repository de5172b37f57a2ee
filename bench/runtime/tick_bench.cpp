// Cost of the manager's loop machinery without the socket wait: one tick over
// idle transport servers, and the timer queue under load.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "log/logger.hpp"
#include "runtime/server_manager.hpp"
#include "runtime/timer_queue.hpp"

namespace {

// Real time, but the wait returns at once: what is left of a tick is the
// work the loop itself does.
class NoWaitClock final : public server::LoopClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    tarko::enet::EnetClock& transport_clock() override { return tarko::enet::steady_clock(); }
    void wait(server::SockSelector&, std::uint32_t) override {}
};

// A UDP port held without address reuse, so that the server's bind fails:
// the transport servers exist and are serviced, but no traffic can arrive.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        int off = 0;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin6_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

void BM_IdleTick(benchmark::State& state) {
    server::named_logger("ServerManager")->set_level(spdlog::level::off);
    NoWaitClock clock;
    ServerManagerConfig config;
    config.no_banner = true;
    std::vector<std::unique_ptr<HeldPort>> held;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        held.push_back(std::make_unique<HeldPort>());
        server::ServerConfig server;
        server.type = ServerType::GameServer;
        server.port = held.back()->port();
        config.servers.push_back(server);
    }
    server::ServerManager manager(std::move(config), server::ServerManagerOptions{&clock, {}});
    for (auto _ : state)
        benchmark::DoNotOptimize(manager.tick());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IdleTick)->Arg(0)->Arg(3)->Arg(16);

void BM_TimerQueue(benchmark::State& state) {
    const auto pending = state.range(0);
    server::TimerQueue queue;
    std::int64_t due = 0;
    for (std::int64_t i = 0; i < pending; ++i)
        queue.push(due++, [] {});
    for (auto _ : state) {
        queue.push(due++, [] {});
        auto task = queue.pop_due(due);
        benchmark::DoNotOptimize(task);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerQueue)->Arg(16)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
