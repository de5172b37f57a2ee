// NAT punching against a real STUN server: Debian's coturn, started by the
// test on loopback. The manager logs the mapped address coturn reports (on
// loopback, the game port itself) and the keep-alives follow, one at once and
// one every 17.5 seconds. Skipped only where turnserver is not installed
// (scripts/install-deps installs it, so CI runs it).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "enet/stun.hpp"
#include "manager_harness.hpp"

namespace server::testing {
namespace {

constexpr const char* kTurnserver = "/usr/bin/turnserver";

// coturn in STUN-only mode on 127.0.0.1:`port`, logging every datagram it
// reads into a file of its own directory.
class Coturn {
public:
    explicit Coturn(std::uint16_t port) : port_(port) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarko-coturn-XXXXXX").string();
        directory_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "/tmp";
        log_ = directory_ + "/turn.log";
        const std::string port_text = std::to_string(port);
        const std::string pid_file = directory_ + "/turn.pid";
        const std::string database = directory_ + "/turndb";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execl(kTurnserver, "turnserver", "-n", "--stun-only", "--no-cli", "--no-tls",
                    "--no-dtls", "--no-tcp", "-L", "127.0.0.1", "-p", port_text.c_str(), "-V",
                    "--simple-log", "--log-file", log_.c_str(), "--pidfile", pid_file.c_str(),
                    "--userdb", database.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Coturn() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
    }

    // Asks with Binding requests of its own until coturn answers.
    bool ready() const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval wait{0, 100000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        bool answered = false;
        for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
            const auto request =
                tarko::enet::build_stun_binding_request(tarko::enet::random_stun_transaction_id());
            ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof to);
            std::array<std::uint8_t, 512> answer{};
            answered = ::recv(fd, answer.data(), answer.size(), 0) >= 20;
        }
        ::close(fd);
        return answered;
    }

    // How many one-byte datagrams (keep-alives) coturn has read.
    int keepalives_read() const {
        std::ifstream in(log_);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        int n = 0;
        for (auto at = all.find("data.len=1\n"); at != std::string::npos;
             at = all.find("data.len=1\n", at + 1))
            ++n;
        return n;
    }

private:
    std::uint16_t port_;
    std::string directory_;
    std::string log_;
    pid_t pid_ = -1;
};

TEST(StunAgainstCoturn, MappedAddressIsLoggedAndKeepAlivesFollow) {
    if (::access(kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn's turnserver is not installed";
    const auto stun_port = free_udp_port();
    Coturn coturn(stun_port);
    ASSERT_TRUE(coturn.ready()) << "coturn did not answer on port " << stun_port;

    const auto game_port = free_udp_port();
    auto config = server_config(ServerType::GameServer, game_port, "127.0.0.1:1");
    config.stun_host = "127.0.0.1";
    config.stun_port = stun_port;
    ManualLoopClock clock;
    clock.read_sockets = true;
    LogCapture log;
    ServerManager manager(quiet_config({config}), {&clock, {}});
    EXPECT_TRUE(
        log.contains(spdlog::level::info,
                     fmt::format("[STUN:{}] Starting NAT punch via STUN server: 127.0.0.1:{}",
                                 game_port, stun_port)));

    const std::string complete =
        fmt::format("[STUN:{}] NAT punch complete  --> 127.0.0.1:{} <-- ", game_port, game_port);
    for (int i = 0; i < 80 && !log.contains(spdlog::level::info, complete); ++i)
        manager.tick();
    ASSERT_TRUE(log.contains(spdlog::level::info, complete));
    EXPECT_FALSE(manager.transport_server(game_port)->stun_pending());

    // The first keep-alive left with the request; the next one 17.5 s later.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (coturn.keepalives_read() < 1 && std::chrono::steady_clock::now() < deadline)
        manager.tick();
    EXPECT_EQ(coturn.keepalives_read(), 1);
    clock.advance(std::chrono::milliseconds(ServerManager::kStunKeepaliveIntervalMs));
    while (coturn.keepalives_read() < 2 && std::chrono::steady_clock::now() < deadline)
        manager.tick();
    EXPECT_EQ(coturn.keepalives_read(), 2);
    EXPECT_EQ(log.count_starting_with(fmt::format("[STUN:{}] Failed", game_port)), 0);
}

}  // namespace
}  // namespace server::testing
