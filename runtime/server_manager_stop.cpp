// The way out of a process that was asked to stop (SIGTERM or SIGINT): the
// loop has ended already, so no datagram is read and no client is accepted
// any more; what remains is to say goodbye where the configuration asks for
// it, to take the children down with us, and to leave complete log lines.

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <vector>

#include "log/logger.hpp"
#include "runtime/server_manager.hpp"

namespace server {
namespace {

using SteadyClock = std::chrono::steady_clock;

void pause_briefly() {
    const timespec step{0, 10'000'000};  // 10 ms
    ::nanosleep(&step, nullptr);
}

// Reaps the processes of `pids` that have ended, until all have or
// `deadline` passes; the ones still running are left in `pids`.
void reap_until(std::vector<pid_t>& pids, SteadyClock::time_point deadline) {
    for (;;) {
        std::erase_if(pids, [](pid_t pid) {
            int status = 0;
            const pid_t done = ::waitpid(pid, &status, WNOHANG);
            return done == pid || done < 0;
        });
        if (pids.empty() || SteadyClock::now() >= deadline)
            return;
        pause_briefly();
    }
}

}  // namespace

void ServerManager::shut_down(std::chrono::milliseconds children_patience) {
    if (disconnect_clients_on_stop_) {
        // A Disconnect that is not silent leaves in the call itself; the
        // handlers schedule their own removal, so the list stays as it is.
        const auto& handlers = clients_.handlers();
        for (std::size_t i = 0; i < handlers.size(); ++i)
            handlers[i]->disconnect_peer();
        logger_->info("Sent a Disconnect to {} clients", handlers.size());
    }

    // A child stops when its channel closes; one that does not in time is
    // stopped the hard way, so that the service manager sees us end whole.
    std::vector<pid_t> pids = children_->take_processes();
    children_->close();
    const auto deadline = SteadyClock::now() + children_patience;
    reap_until(pids, deadline);
    for (const pid_t pid : pids) {
        logger_->warn("Subprocess {} did not stop in time; killing it", pid);
        ::kill(pid, SIGKILL);
    }
    reap_until(pids, SteadyClock::now() + std::chrono::milliseconds(500));

    logger_->info("Stopped");
    console_sink()->flush();
    std::cout.flush();
    std::cerr.flush();
}

}  // namespace server
