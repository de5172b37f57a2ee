#include "server_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "client/connection.hpp"
#include "enet/endpoint.hpp"

namespace tarko::e2e {
namespace {

using Clock = std::chrono::steady_clock;

ExitStatus decode_status(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signaled = true;
        status.signal = WTERMSIG(raw);
    }
    return status;
}

// Never negative, because poll() takes a negative timeout as "wait forever".
std::chrono::milliseconds remaining(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? left : 0ms;
}

}  // namespace

ServerProcess::ServerProcess(std::optional<std::string> config_yml, std::vector<std::string> args,
                             Prepare prepare, std::string executable) {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "tarko-e2e-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    if (config_yml)
        std::ofstream(directory_ + "/config.yml", std::ios::binary) << *config_yml;
    if (prepare)
        prepare(directory_);

    // Close-on-exec keeps these descriptors out of other children the test starts; a stray copy of
    // a write end would delay end-of-file here. The dup2 copies in the child do not carry the flag
    // and survive execv.
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");

    std::vector<std::string> strings{executable.empty() ? std::string(TARKO_SERVER_EXE)
                                                        : std::move(executable)};
    strings.insert(strings.end(), args.begin(), args.end());
    // These pointers refer into `strings`, which must not change from here on. Building the list
    // before fork leaves the child with nothing to allocate.
    std::vector<char*> argv;
    for (auto& s : strings)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // No core files from the deliberate aborts of failing start-ups.
        rlimit no_core{0, 0};
        ::setrlimit(RLIMIT_CORE, &no_core);
        // The directory changes before execv, which does not search PATH, so a relative executable
        // path would be looked up inside directory_. _exit skips the exit handlers and buffered
        // output the child inherited from the test.
        if (::chdir(directory_.c_str()) != 0)
            ::_exit(126);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent's write ends are closed by now, otherwise read() would never report end-of-file.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
}

ServerProcess::~ServerProcess() {
    // The process has to be gone before its working directory is removed.
    stop();
    if (out_fd_ >= 0)
        ::close(out_fd_);
    if (err_fd_ >= 0)
        ::close(err_fd_);
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

// Each call reads at most 4096 bytes per pipe. A false result never comes with new text, since a
// pipe is closed only by a read that returned nothing, so callers can give up at once.
bool ServerProcess::pump(std::chrono::milliseconds limit) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (out_fd_ < 0 && err_fd_ < 0)
        return false;
    // A timeout or an interrupted poll counts as "still open"; the callers keep the deadline. Once
    // one pipe is closed its descriptor is -1, which poll() ignores.
    if (::poll(fds, 2, static_cast<int>(limit.count())) <= 0)
        return true;
    int* ends[2] = {&out_fd_, &err_fd_};
    std::string* texts[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        // Any event leads to a read, not just POLLIN: a hang-up without data has to reach read()
        // to be seen as end-of-file.
        if (*ends[i] < 0 || fds[i].revents == 0)
            continue;
        char buffer[4096];
        const auto got = ::read(*ends[i], buffer, sizeof buffer);
        if (got > 0) {
            texts[i]->append(buffer, static_cast<std::size_t>(got));
        } else {
            ::close(*ends[i]);
            *ends[i] = -1;
        }
    }
    return out_fd_ >= 0 || err_fd_ >= 0;
}

void ServerProcess::read_available() {
    // Bounded: a process that writes without pause must not hold the test.
    for (int reads = 0; reads < 1024; ++reads) {
        // Unchanged total size means nothing was waiting, or one pipe has just closed.
        const std::size_t before = out_.size() + err_.size();
        if (!pump(std::chrono::milliseconds(0)) || out_.size() + err_.size() == before)
            return;
    }
}

// Lines are consumed: lines_seen_ carries over between calls, so a later call does not find a line
// that an earlier one passed. Use out() to look back.
std::optional<std::string> ServerProcess::wait_for_line(std::string_view needle) {
    const auto deadline = Clock::now() + kPatience;
    for (;;) {
        // Only whole lines are searched; a partial last line waits for more.
        for (auto end = out_.find('\n', lines_seen_); end != std::string::npos;
             end = out_.find('\n', lines_seen_)) {
            std::string line = out_.substr(lines_seen_, end - lines_seen_);
            lines_seen_ = end + 1;
            if (line.find(needle) != std::string::npos)
                return line;
        }
        // Checked after the scan, so text already gathered is searched even when the deadline has
        // passed. Slices of 100 ms keep the deadline in view.
        if (Clock::now() >= deadline || !pump(std::min(remaining(deadline), 100ms)))
            return std::nullopt;
    }
}

std::optional<ExitStatus> ServerProcess::wait_exit() {
    if (status_)
        return status_;
    const auto deadline = Clock::now() + kPatience;
    // Draining the pipes comes first, because a child blocked on a full pipe could not exit. A
    // descendant that still holds a pipe open also keeps this loop going until the deadline.
    while (pump(std::min(remaining(deadline), 100ms))) {
        if (Clock::now() >= deadline)
            return std::nullopt;
    }
    // Both pipes closed: the process is ending.
    while (Clock::now() < deadline) {
        int raw = 0;
        // Without WNOHANG a child that closed its output but kept running would hold the test past
        // the deadline.
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
            status_ = decode_status(raw);
            return status_;
        }
        ::poll(nullptr, 0, 10);
    }
    return std::nullopt;
}

void ServerProcess::signal(int number) {
    // After reaping, the kernel may give the pid to another process, so a known status suppresses
    // the signal.
    if (!status_ && pid_ > 0)
        ::kill(pid_, number);
}

// Can be called repeatedly: later calls return the stored status. May take the whole of kPatience
// before SIGKILL.
ExitStatus ServerProcess::stop() {
    if (status_ || pid_ <= 0)
        return status_.value_or(ExitStatus{});
    ::kill(pid_, SIGTERM);
    if (auto status = wait_exit())
        return *status;
    ::kill(pid_, SIGKILL);
    // A blocking wait is acceptable here because SIGKILL cannot be caught or ignored.
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = decode_status(raw);
    return *status_;
}

std::string server_entry(std::uint16_t port, const std::vector<std::string>& lines,
                         std::uint16_t announced) {
    std::string entry = fmt::format("    - port: {}\n      external_address: 127.0.0.1:{}\n", port,
                                    announced != 0 ? announced : port);
    for (const auto& line : lines)
        entry += "      " + line + "\n";
    return entry;
}

std::string servers_config(const ServerEntries& entries, const std::string& more) {
    std::string config = "NoBanner: true\nServers:\n";
    for (const auto& [role, list] :
         {std::pair{"NameServer", &entries.name}, std::pair{"MasterServer", &entries.master},
          std::pair{"GameServer", &entries.game}}) {
        if (!list->empty())
            config += fmt::format("  {}:\n{}", role, *list);
    }
    return config + more;
}

std::string three_role_config(std::uint16_t name_port, std::uint16_t master_port,
                              std::uint16_t game_port) {
    return servers_config(
        {server_entry(name_port), server_entry(master_port), server_entry(game_port)});
}

namespace {

// The lowest port the kernel hands out for bind(port 0).
std::uint16_t ephemeral_range_start() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0;
    // A start at or below 12000 would leave few candidates above the floor of 10000 in
    // free_udp_ports(), so the default is used instead. With 32768, picks run from 10000 to 32767.
    if (range >> low && low > 12000 && low <= 65535)
        return static_cast<std::uint16_t>(low);
    return 32768;
}

}  // namespace

std::vector<std::uint16_t> free_udp_ports(std::size_t count) {
    // Drawn below the ephemeral range: tests run in parallel, and a client
    // socket bound to port 0 in another test could otherwise take a port
    // between this check and the server's bind, so that a client would talk
    // to the wrong test's server.
    const std::uint16_t high = ephemeral_range_start();
    const std::uint16_t low = 10000;
    std::mt19937 random(static_cast<std::uint32_t>(::getpid()) ^
                        static_cast<std::uint32_t>(Clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<unsigned> pick(low, high - 1u);
    std::vector<std::uint16_t> ports;
    while (ports.size() < count) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (std::find(ports.begin(), ports.end(), port) == ports.end() &&
            UdpPortHolder(port).port() != 0)
            ports.push_back(port);
    }
    return ports;
}

bool transport_handshake(std::uint16_t port) {
    client::Connection connection;
    const auto server = enet::EnetEndpoint::from_ip("127.0.0.1", port);
    if (!server || !connection.open(*server))
        return false;
    const auto deadline = Clock::now() + kPatience;
    while (!connection.connected()) {
        if (Clock::now() >= deadline)
            return false;
        pollfd readable{connection.fd(), POLLIN, 0};
        ::poll(&readable, 1, 50);
        connection.service();
    }
    // Acknowledge the server's VerifyConnect so that its side completes too.
    connection.flush();
    return true;
}

}  // namespace tarko::e2e
