// Two nodes of a cluster through a real redis-server (started here on a free
// loopback port, without persistence): node B in a child process changes the
// lobby properties of its games, node A (this process) applies what arrives
// and its master-server lobby listener sees the change.
//
// Throughput: game updates per second from B's world to A's lobby listener.
// Latency: from a property change on B to A's listener, while B changes
// 10,000 properties a second over 100 games; the goal is 50 ms at the 99th
// percentile. Both nodes are real server managers ticking their loops.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/cluster_node.hpp"
#include "log/logger.hpp"
#include "runtime/loop_clock.hpp"
#include "runtime/server_manager.hpp"
#include "runtime/sock_selector.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"

namespace {

using server::ServerConfig;
using server::ServerManager;
using tarko::ser::Hashtable;
using tarko::ser::Value;
using Clock = std::chrono::steady_clock;

// Measures node-to-node updates by letting each benchmark build a Nodes, which starts Redis, forks
// node_b and ticks A until all 20,000 games are mirrored or time runs out. One byte written to a
// pipe then starts a round. B puts the current time in property "t" of a game and ticks its
// manager, and A's listener counts the change or subtracts the stamp from its own clock reading.
// The benchmark loops wait by calling A's tick(), so A's progress depends on them.
constexpr const char* kAddress = "127.0.0.1:5999";
constexpr int kThroughputGames = 20000;
constexpr int kLatencyGames = 100;
constexpr int kLatencyRate = 10000;  // updates per second
constexpr int kLatencySeconds = 3;

// The steady clock, with waits of at most 1 ms: a node that publishes on its
// own schedule must not sleep through it.
class ShortWaitClock final : public server::LoopClock {
public:
    TimePoint now() override { return Clock::now(); }
    tarko::enet::EnetClock& transport_clock() override {
        return server::system_loop_clock().transport_clock();
    }
    // The requested wait is ignored: a manager asking for 50 ms is back after about 1 ms. That
    // keeps B's pacing loop close to its schedule, since each tick there may wait.
    void wait(server::SockSelector& selector, std::uint32_t) override { selector.wait(1); }
};

// Stamps made in B are subtracted in A. This works because the steady clock on Linux counts from
// the same origin for every process on the machine.
std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Binding with port 0, left by the zeroed address, makes the kernel pick a port, and getsockname
// reads back which one. The socket is closed before returning so that the server can bind the
// number itself.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A completed connect proves that something is listening, while on loopback a port without a
// listener refuses at once. The probe connection is closed either way.
bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

class Redis {
public:
    Redis() : port_(free_port()) {
        pid_ = ::fork();
        // The child must not run on into the benchmark's code: it either becomes redis-server or,
        // when exec fails, leaves with status 127.
        if (pid_ == 0) {
            const std::string port = std::to_string(port_);
            ::execl(TARKO_REDIS_SERVER, TARKO_REDIS_SERVER, "--save", "", "--appendonly", "no",
                    "--port", port.c_str(), "--bind", "127.0.0.1", "--loglevel", "warning",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Up to 100 probes with 50 ms between them give the server about 5 seconds to start
        // listening; the first success ends the wait.
        for (int i = 0; i < 100 && !accepts(port_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The waitpid after the signal reaps the child, so repeated benchmark runs leave no zombies
    // and no server behind.
    ~Redis() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_;
    pid_t pid_ = -1;
};

// Both nodes describe the same game server, with the external address that node_b also gives its
// games. Only `remote` differs: B passes false and hosts the games, A passes true and marks the
// server as served elsewhere.
ServerManagerConfig node_config(std::uint16_t redis_port, const std::string& node, bool remote) {
    ServerConfig game;
    game.type = ServerType::GameServer;
    game.port = 0;
    game.external_address = kAddress;
    game.remote = remote;
    game.served_elsewhere = remote;
    ServerManagerConfig config;
    config.no_banner = true;
    config.servers.push_back(game);
    config.cluster = ClusterConfig{"127.0.0.1", redis_port, "bench", node, ""};
    return config;
}

// Node B: makes `games` games, then on each command byte ('T': one update of
// every game as fast as it goes; 'L': paced updates for kLatencySeconds)
// changes property "t" to the time of the change. Never returns.
[[noreturn]] void node_b(std::uint16_t redis_port, int commands) {
    ShortWaitClock clock;
    server::ServerManagerOptions options;
    options.clock = &clock;
    ServerManager manager(node_config(redis_port, "bench-b", false), std::move(options));
    auto lobby = server::App::get(manager, "bench", "1.0")->get_lobby("", 0);
    std::vector<std::shared_ptr<server::Game>> games;
    for (int i = 0; i < kThroughputGames; ++i) {
        auto game = lobby->create_game("game-" + std::to_string(i), kAddress, false).game;
        game->lobby_property_names = {"t"};
        game->open({});
        games.push_back(std::move(game));
    }
    const auto change = [&](int index) {
        Hashtable table;
        table[Value(std::string("t"))] = Value(now_ns());
        // Announced by the change itself: B hosts the game.
        (void)games[static_cast<std::size_t>(index)]->set_properties(table);
    };
    for (;;) {
        manager.tick();
        pollfd ready{commands, POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1)
            continue;
        char command = 0;
        if (::read(commands, &command, 1) != 1)
            ::_exit(0);
        if (command == 'T') {
            for (int i = 0; i < kThroughputGames; ++i) {
                change(i);
                if (i % 1000 == 999)
                    manager.tick();
            }
        } else if (command == 'L') {
            const auto start = Clock::now();
            long sent = 0;
            const long total = static_cast<long>(kLatencyRate) * kLatencySeconds;
            while (sent < total) {
                const auto elapsed = Clock::now() - start;
                const long due = std::min<long>(
                    total, std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count() *
                               kLatencyRate / 1000000);
                for (; sent < due; ++sent)
                    change(static_cast<int>(sent % kLatencyGames));
                manager.tick();
            }
        }
    }
}

// Member order matters here: redis is started before the constructor body forks B, and it is
// destroyed after the manager and B are gone. The clock likewise outlives the manager that points
// to it.
struct Nodes {
    Nodes() {
        // Set before the fork so that B inherits the quieter level too.
        server::named_logger("ServerManager")->set_level(spdlog::level::warn);
        int pipe_ends[2];
        if (::pipe(pipe_ends) != 0)
            return;
        b = ::fork();
        // B's copy of the write end must be closed, or B would hold its own pipe open and never
        // see the end of input.
        if (b == 0) {
            ::close(pipe_ends[1]);
            node_b(redis.port(), pipe_ends[0]);
        }
        ::close(pipe_ends[0]);
        commands = pipe_ends[1];
        server::ServerManagerOptions options;
        options.clock = &clock;
        a = std::make_unique<ServerManager>(node_config(redis.port(), "bench-a", true),
                                            std::move(options));
        lobby = server::App::get(*a, "bench", "1.0")->get_lobby("", 0);
        // Every call counts towards throughput, but a latency is stored only while recording is on
        // and "t" holds a 64-bit integer. Nanoseconds are cut to whole microseconds: 1,999 ns
        // becomes 1.
        listener = lobby->add_listener({[this](const std::shared_ptr<server::Game>& game) {
                                            ++changes;
                                            const Value stamp_value =
                                                game->property(Value(std::string("t")));
                                            const auto* stamp = stamp_value.get_if<std::int64_t>();
                                            if (stamp != nullptr && recording)
                                                latencies_us.push_back((now_ns() - *stamp) / 1000);
                                        },
                                        [](server::Game&) {}});
        // Until B is heard and has told its full state, and a moment more
        // for a second telling (when A's request crossed it).
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline && a->world().mirrored_games.size() < kThroughputGames)
            a->tick();
        const auto settled = Clock::now() + std::chrono::seconds(1);
        while (Clock::now() < settled)
            a->tick();
        ready = a->world().mirrored_games.size() >= kThroughputGames;
    }
    ~Nodes() {
        lobby->remove_listener(listener);
        ::close(commands);
        ::kill(b, SIGTERM);
        ::waitpid(b, nullptr, 0);
    }

    Redis redis;
    ShortWaitClock clock;
    pid_t b = -1;
    int commands = -1;
    std::unique_ptr<ServerManager> a;
    std::shared_ptr<server::Lobby> lobby;
    std::shared_ptr<server::LobbyListener> listener;
    long changes = 0;
    bool recording = false;
    bool ready = false;
    std::vector<std::int64_t> latencies_us;
};

void BM_ClusterUpdatesNodeToNode(benchmark::State& state) {
    Nodes nodes;
    if (!nodes.ready) {
        state.SkipWithError("node B's games did not arrive");
        return;
    }
    for (auto _ : state) {
        // Relative to the current count, because start-up and earlier rounds may already have
        // called the listener.
        const long target = nodes.changes + kThroughputGames;
        const char command = 'T';
        if (::write(nodes.commands, &command, 1) != 1)
            break;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (nodes.changes < target && Clock::now() < deadline)
            nodes.a->tick();
    }
    state.SetItemsProcessed(state.iterations() * kThroughputGames);
    state.counters["records_in"] = static_cast<double>(nodes.a->cluster()->counters().records_in);
}
BENCHMARK(BM_ClusterUpdatesNodeToNode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClusterChangeToListAt10kPerSecond(benchmark::State& state) {
    Nodes nodes;
    if (!nodes.ready) {
        state.SkipWithError("node B's games did not arrive");
        return;
    }
    for (auto _ : state) {
        nodes.latencies_us.clear();
        nodes.recording = true;
        const char command = 'L';
        if (::write(nodes.commands, &command, 1) != 1)
            break;
        // The window is a fixed 5 seconds: 3 for B's paced changes and 2 for late arrivals. The
        // iteration time therefore says nothing about latency; the counters do.
        const auto deadline = Clock::now() + std::chrono::seconds(kLatencySeconds + 2);
        while (Clock::now() < deadline)
            nodes.a->tick();
        nodes.recording = false;
    }
    auto& samples = nodes.latencies_us;
    if (samples.empty()) {
        state.SkipWithError("no change arrived");
        return;
    }
    std::sort(samples.begin(), samples.end());
    // Takes the sample at index q * n, rounded down. With 5 sorted samples the median is index 2
    // (2.5 cut); with 10, the 99th percentile is index 9, the largest. The clamp keeps q = 1
    // within range.
    const auto at = [&](double q) {
        return static_cast<double>(
            samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))]);
    };
    state.counters["changes_seen"] = static_cast<double>(samples.size());
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = static_cast<double>(samples.back());
}
// One iteration is enough, as each would clear the samples of the one before.
BENCHMARK(BM_ClusterChangeToListAt10kPerSecond)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
