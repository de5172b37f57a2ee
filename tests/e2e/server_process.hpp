#pragma once
// Runs the real tarko-server executable in a temporary working directory with
// a config.yml written by the test, reads its output, and talks to its ports
// as a game client's transport would. Every wait is bounded; the process is
// stopped (SIGTERM, then SIGKILL) and the directory removed on destruction.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/udp_port_holder.hpp"

namespace tarko::e2e {

using namespace std::chrono_literals;

// Upper bound for anything the server should do promptly (start, answer,
// exit). Generous: it only matters when something is broken.
inline constexpr std::chrono::milliseconds kPatience = 10s;

struct ExitStatus {
    bool exited = false;  // ended through exit(); `code` is valid
    int code = -1;
    bool signaled = false;  // ended by a signal, e.g. SIGABRT from std::terminate
    int signal = 0;
};

class ServerProcess {
public:
    // Runs in the working directory before the server starts, e.g. to write
    // a settings database next to config.yml.
    using Prepare = std::function<void(const std::string& directory)>;

    // Writes `config_yml` (unless nullopt) into a fresh temporary directory,
    // runs `prepare` there, and starts the server with `args` after the
    // program name.
    // `executable` empty: tarko-server.
    explicit ServerProcess(std::optional<std::string> config_yml,
                           std::vector<std::string> args = {}, Prepare prepare = {},
                           std::string executable = {});
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    ~ServerProcess();

    // Reads standard output until a line contains `needle`; that line, or
    // nullopt when the output ends or kPatience passes first.
    std::optional<std::string> wait_for_line(std::string_view needle);
    // Waits for the process to end on its own, reading all its output.
    std::optional<ExitStatus> wait_exit();
    // SIGTERM, then SIGKILL if it does not end within kPatience.
    ExitStatus stop();
    // Sends `number` to the process (not its children) and returns at once.
    void signal(int number);
    pid_t pid() const { return pid_; }

    // Takes in what the process has written so far, without waiting.
    void read_available();
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    const std::string& directory() const { return directory_; }

private:
    // Reads what is available on both pipes, waiting at most `limit`.
    // False once both pipes reached their end.
    bool pump(std::chrono::milliseconds limit);

    std::string directory_;
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t lines_seen_ = 0;  // bytes of out_ already searched
    std::optional<ExitStatus> status_;
};

// One entry of a Servers list in config.yml: the port, announced at
// 127.0.0.1:<announced> (0: the port itself), then `lines` as they stand
// under the entry ("subprocess: true", "proxies:", "  - address: ...").
std::string server_entry(std::uint16_t port, const std::vector<std::string>& lines = {},
                         std::uint16_t announced = 0);

// The entries of each role, server_entry() texts one after another; empty:
// no server of that role.
struct ServerEntries {
    std::string name = {};
    std::string master = {};
    std::string game = {};
};

// A config.yml: no banner, the Servers block, then `more` (other top-level
// keys, each line ending with a line feed).
std::string servers_config(const ServerEntries& entries, const std::string& more = {});

// A config.yml serving one server of each role on the given ports, announced
// on 127.0.0.1.
std::string three_role_config(std::uint16_t name_port, std::uint16_t master_port,
                              std::uint16_t game_port);

using tarko::test::UdpPortHolder;

// Distinct UDP ports that were free a moment ago.
std::vector<std::uint16_t> free_udp_ports(std::size_t count);

// Connects a transport client to 127.0.0.1:`port` and drives the handshake.
// True when the connection completed within kPatience.
bool transport_handshake(std::uint16_t port);

}  // namespace tarko::e2e
