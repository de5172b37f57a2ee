/*
 * Blocks the two signals before opening the descriptor, so one arriving in between stays pending
 * and can still be read instead of triggering its default action.
 */
#include "runtime/stop_signals.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace server {

StopSignals::StopSignals() {
    sigset_t stop;
    ::sigemptyset(&stop);
    ::sigaddset(&stop, SIGTERM);
    ::sigaddset(&stop, SIGINT);
    if (::sigprocmask(SIG_BLOCK, &stop, nullptr) != 0)
        return;
    fd_ = ::signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd_ < 0)
        ::sigprocmask(SIG_UNBLOCK, &stop, nullptr);  // the default action still stops us
}

StopSignals::~StopSignals() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::optional<int> StopSignals::take() {
    std::optional<int> last;
    signalfd_siginfo info{};
    // The descriptor is non-blocking: once nothing is pending the read fails and ends the loop.
    while (fd_ >= 0 && ::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
        last = static_cast<int>(info.ssi_signo);
    return last;
}

}  // namespace server
