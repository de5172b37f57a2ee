// Entry point of tarko-server. Without arguments it reads config.yml from the
// working directory and serves the configured ports until it is killed;
// "--child-fd N" is the mode in which a parent instance starts a child.

#include <climits>
#include <csignal>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <utility>

#include "runtime/command_line.hpp"
#include "runtime/ipc_channel.hpp"
#include "runtime/server_manager.hpp"
#include "runtime/socket_runtime.hpp"
#include "runtime/subprocess.hpp"
#include "server/client_factory.hpp"

namespace {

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
        server::ServerManagerOptions options;
        options.client_factory = server::create_client_handler;
        server::ServerManager manager(server::IpcChannel::wrap(fd), std::move(options));
        manager.run();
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
    server::SocketRuntime runtime;
    // A peer that closes a stream socket must not kill the process on the
    // next write; the write reports the error instead.
    std::signal(SIGPIPE, SIG_IGN);

    const auto mode = server::select_process_mode(argc, argv);
    if (mode.child)
        return run_child(runtime, mode.descriptor_text);

    const std::string program_path = argc > 0 ? argv[0] : "tarko-server";
    server::handle_start_subprocess = [program_path](const std::string& descriptor_text) {
        return server::start_subprocess(server::kOwnExecutable, program_path, descriptor_text);
    };
    try {
        server::ServerManagerOptions options;
        options.client_factory = server::create_client_handler;
        server::ServerManager manager("config.yml", std::move(options));
        manager.run();
    } catch (const std::exception& e) {
        std::cerr << "std::terminate about to be called: " << e.what() << std::endl;
        throw;
    }
    runtime.stop();
    return 0;
}
