// Entry point of tarko-server. Without arguments it reads config.yml from the
// working directory ("--config PATH" names another file) and serves the
// configured ports until SIGTERM or SIGINT; "--help" and "--version" print
// and exit; "--child-fd N" is the mode in which a parent instance starts a
// child.

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config_reader.hpp"
#include "runtime/command_line.hpp"
#include "runtime/ipc_channel.hpp"
#include "runtime/server_manager.hpp"
#include "runtime/settings_command.hpp"
#include "runtime/socket_runtime.hpp"
#include "runtime/stop_signals.hpp"
#include "runtime/subprocess.hpp"
#include "server/client_factory.hpp"

namespace {

// Children get a little less than the whole stop: a service manager waits a
// few seconds before it kills, and we want to be gone by then.
constexpr std::chrono::milliseconds kChildrenPatience{1500};

constexpr const char* kNothingToServe = "No configured port could be bound: nothing to serve";

const char* signal_name(int number) {
    return number == SIGINT ? "SIGINT" : number == SIGTERM ? "SIGTERM" : "a stop signal";
}

// Ticks until the loop ends by itself or a stop signal comes, then shuts
// the manager down.
void serve(server::ServerManager& manager, server::StopSignals& signals) {
    bool stop = false;
    if (signals.descriptor() >= 0) {
        manager.selector().add(
            static_cast<std::uint64_t>(signals.descriptor()), [&](std::uint64_t) {
                if (const auto number = signals.take()) {
                    manager.logger().info("Got {}, stopping", signal_name(*number));
                    stop = true;
                }
            });
    }
    while (!stop && manager.tick()) {
    }
    manager.shut_down(kChildrenPatience);
}

// Every server this process should run itself failed to bind its port: a
// process that serves nothing must not look like one that serves.
bool serves_nothing(server::ServerManager& manager) {
    bool own_server = false;
    for (const auto& config : manager.servers_config())
        own_server = own_server || (!config.subprocess && !config.served_elsewhere);
    return own_server && manager.listening_ports().empty();
}

int run_child(server::SocketRuntime& runtime, const std::string& descriptor_text) {
    const auto descriptor = server::parse_child_descriptor(descriptor_text);
    if (!descriptor) {
        std::cerr << "Invalid IPC descriptor! Dying..." << std::endl;
        runtime.stop();
        return 1;
    }
    try {
        // A number beyond the descriptor range is no open descriptor: the
        // wrap reports it as a socket it cannot configure.
        const int fd = *descriptor > static_cast<std::uint64_t>(INT_MAX)
                           ? INT_MAX
                           : static_cast<int>(*descriptor);
        server::StopSignals signals;
        server::ServerManagerOptions options;
        options.client_factory = server::create_client_handler;
        server::ServerManager manager(server::IpcChannel::wrap(fd), std::move(options));
        // A child exists for its one port: when another process holds it, the
        // child ends, and the parent's restart policy tries again later.
        if (serves_nothing(manager)) {
            std::cerr << kNothingToServe << std::endl;
            runtime.stop();
            return 1;
        }
        serve(manager, signals);
    } catch (const std::exception& e) {
        std::cerr << "std::terminate about to be called in subprocess: " << e.what() << std::endl;
        std::cerr << "Child is about to die!" << std::endl;
        throw;
    }
    runtime.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (server::is_settings_command(argc, argv))
        return server::run_settings_command(std::vector<std::string>(argv + 2, argv + argc),
                                            std::cin, std::cout, std::cerr);
    server::SocketRuntime runtime;
    // A peer that closes a stream socket must not kill the process on the
    // next write; the write reports the error instead.
    std::signal(SIGPIPE, SIG_IGN);

    const auto mode = server::select_process_mode(argc, argv);
    if (mode.child)
        return run_child(runtime, mode.descriptor_text);
    if (mode.help || mode.version) {
        std::cout << (mode.help ? std::string(server::usage_text()) : server::version_text());
        runtime.stop();
        return 0;
    }
    if (!mode.error.empty()) {
        std::cerr << mode.error << std::endl;
        runtime.stop();
        return 2;
    }

    const std::string program_path = argc > 0 ? argv[0] : "tarko-server";
    server::handle_start_subprocess = [program_path](const std::string& descriptor_text) {
        return server::start_subprocess(server::kOwnExecutable, program_path, descriptor_text);
    };
    server::StopSignals signals;
    std::optional<server::ServerManager> manager;
    // Whatever stops the start (the configuration, a port, the settings
    // database) is the operator's to mend: one line and status 1, no core.
    try {
        server::ServerManagerOptions options;
        options.client_factory = server::create_client_handler;
        manager.emplace(mode.config_path, std::move(options));
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        runtime.stop();
        return 1;
    }
    if (serves_nothing(*manager)) {
        std::cerr << kNothingToServe << std::endl;
        manager.reset();
        runtime.stop();
        return 1;
    }
    try {
        serve(*manager, signals);
        manager.reset();
    } catch (const std::exception& e) {
        std::cerr << "std::terminate about to be called: " << e.what() << std::endl;
        throw;
    }
    runtime.stop();
    return 0;
}
