// The client library's own cost, through its C interface as a game uses it:
// 1,000 clients in one process, in rooms of 10 on a real tarko-server.
//
//   ServicePerCall   one tarko_client_service of an idle client in a room
//   ReceivedEvents   every client raises one 32-byte unreliable event to the
//                    other nine; the CPU this process spends servicing and
//                    polling until the 9,000 events are taken, per event
//
// Both report this thread's CPU time (the server runs in its own process);
// waiting for the server is not counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tarko/client.h"

namespace {

constexpr int kClients = 1000;
constexpr int kRoomSize = 10;
constexpr std::uint8_t kEventCode = 1;
constexpr std::chrono::seconds kPatience(30);

double thread_cpu_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

std::uint16_t free_udp_port() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// tarko-server with one server of each role, in a temporary directory.
class Server {
public:
    Server() {
        directory_ = std::filesystem::temp_directory_path() /
                     fmt::format("tarko-client-bench-{}", ::getpid());
        std::filesystem::create_directories(directory_);
        name_port_ = free_udp_port();
        const auto master = free_udp_port();
        const auto game = free_udp_port();
        std::ofstream(directory_ / "config.yml") << fmt::format(
            "NoBanner: true\nServers:\n"
            "  NameServer:\n    - port: {0}\n      external_address: 127.0.0.1:{0}\n"
            "  MasterServer:\n    - port: {1}\n      external_address: 127.0.0.1:{1}\n"
            "  GameServer:\n    - port: {2}\n      external_address: 127.0.0.1:{2}\n",
            name_port_, master, game);
        const auto log = directory_ / "server.log";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            if (::chdir(directory_.c_str()) != 0)
                ::_exit(127);
            ::execl(TARKO_SERVER_EXE, TARKO_SERVER_EXE, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (seen.find("Listening on UDP ports") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            ::poll(nullptr, 0, 50);
            std::ifstream in(log);
            seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        started_ = seen.find("Listening on UDP ports") != std::string::npos;
    }
    ~Server() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    bool started() const { return started_; }
    std::string name_server() const { return fmt::format("127.0.0.1:{}", name_port_); }

private:
    std::filesystem::path directory_;
    std::uint16_t name_port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
};

// Every client in its room, and an epoll set over their sockets.
class World {
public:
    static World& get() {
        if (!instance_)
            instance_.reset(new World());
        return *instance_;
    }
    // Before main returns: the clients' buffers belong to this thread's pools.
    static void end() { instance_.reset(); }

    bool ready() const { return ready_; }
    std::vector<tarko_client*>& clients() { return clients_; }

    // Waits (not counted) until some client's socket is readable.
    void wait_readable(int milliseconds) {
        std::array<epoll_event, 64> events;
        ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), milliseconds);
    }

    // Services and polls every client; the custom events taken.
    std::size_t pass() {
        std::size_t taken = 0;
        tarko_client_event event;
        event.size = sizeof event;
        for (tarko_client* client : clients_) {
            tarko_client_service(client);
            while (tarko_client_poll(client, &event) == 1) {
                taken += event.kind == TARKO_EVENT_CUSTOM ? 1 : 0;
                tarko_client_event_release(&event);
            }
        }
        return taken;
    }

    ~World() {
        for (tarko_client* client : clients_)
            tarko_client_destroy(client);
        if (epoll_ >= 0)
            ::close(epoll_);
    }

private:
    World() {
        if (!server_.started())
            return;
        const std::string name_server = server_.name_server();
        for (int i = 0; i < kClients; ++i) {
            tarko_client_config config;
            tarko_client_config_init(&config);
            config.name_server = name_server.c_str();
            config.app_id = "bench";
            const std::string user = fmt::format("bench-{}", i);
            config.user_id = user.c_str();
            tarko_client* client = tarko_client_create(&config);
            if (client == nullptr || tarko_client_connect(client) != TARKO_OK)
                return;
            clients_.push_back(client);
        }
        // The road, a few hundred clients under way at a time.
        std::vector<int> state(kClients, 0);  // 0 traveling, 1 joining, 2 in
        int in = 0;
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (in < kClients && std::chrono::steady_clock::now() < deadline) {
            for (int i = 0; i < kClients; ++i) {
                tarko_client_service(clients_[i]);
                tarko_client_event event;
                event.size = sizeof event;
                while (tarko_client_poll(clients_[i], &event) == 1) {
                    if (event.kind == TARKO_EVENT_CONNECTED) {
                        tarko_client_join_or_create(
                            clients_[i], fmt::format("room-{}", i / kRoomSize).c_str(), kRoomSize);
                        state[i] = 1;
                    } else if (event.kind == TARKO_EVENT_JOINED) {
                        state[i] = 2;
                        ++in;
                    } else if (event.kind == TARKO_EVENT_DISCONNECTED ||
                               event.kind == TARKO_EVENT_ERROR) {
                        std::fprintf(stderr, "client %d: %s\n", i, event.message);
                        tarko_client_event_release(&event);
                        return;
                    }
                    tarko_client_event_release(&event);
                }
            }
            ::poll(nullptr, 0, 1);
        }
        // Let the join events of the late arrivals come in and go.
        for (int settle = 0; settle < 50; ++settle) {
            pass();
            ::poll(nullptr, 0, 2);
        }
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        for (tarko_client* client : clients_) {
            epoll_event watch{};
            watch.events = EPOLLIN;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, tarko_client_socket(client), &watch);
        }
        ready_ = in == kClients;
    }

    static std::unique_ptr<World> instance_;
    Server server_;
    std::vector<tarko_client*> clients_;
    int epoll_ = -1;
    bool ready_ = false;
};

void ServicePerCall(benchmark::State& state) {
    auto& world = World::get();
    if (!world.ready()) {
        state.SkipWithError("the clients did not all get into their rooms");
        return;
    }
    double cpu = 0;
    std::size_t calls = 0;
    for (auto _ : state) {
        const double start = thread_cpu_ns();
        for (tarko_client* client : world.clients())
            tarko_client_service(client);
        const double spent = thread_cpu_ns() - start;
        cpu += spent;
        calls += world.clients().size();
        state.SetIterationTime(spent / 1e9);
    }
    state.counters["cpu_ns_per_call"] = cpu / static_cast<double>(calls);
}

void ReceivedEvents(benchmark::State& state) {
    auto& world = World::get();
    if (!world.ready()) {
        state.SkipWithError("the clients did not all get into their rooms");
        return;
    }
    static const std::array<std::uint8_t, 32> content{};
    const std::size_t expected = world.clients().size() * (kRoomSize - 1);
    double cpu = 0;
    std::size_t events = 0;
    for (auto _ : state) {
        for (tarko_client* client : world.clients()) {
            tarko_client_raise_event(client, kEventCode, content.data(), content.size(),
                                     TARKO_RECEIVERS_OTHERS, 0);
            tarko_client_service(client);
        }
        std::size_t taken = 0;
        double spent = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (taken < expected && std::chrono::steady_clock::now() < deadline) {
            world.wait_readable(5);
            const double start = thread_cpu_ns();
            taken += world.pass();
            spent += thread_cpu_ns() - start;
        }
        cpu += spent;
        events += taken;
        state.SetIterationTime(spent / 1e9);
    }
    state.counters["cpu_ns_per_event"] = cpu / static_cast<double>(events ? events : 1);
    state.counters["delivered"] =
        static_cast<double>(events) / static_cast<double>(expected * state.iterations());
}

BENCHMARK(ServicePerCall)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(ReceivedEvents)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::unique_ptr<World> World::instance_;

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    World::end();
    return 0;
}
