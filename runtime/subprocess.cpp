#include "runtime/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <iostream>

#include "runtime/command_line.hpp"

namespace server {
namespace {

void report_failure(int error) {
    std::cerr << "CreateProcess to create subprocess failed! Error: " << error << std::endl;
}

// Closes every descriptor from 3 up, except the two given. Runs between fork
// and exec, so it only makes system calls.
void close_all_except(int keep_a, int keep_b) {
    if (keep_a > keep_b) {
        const int t = keep_a;
        keep_a = keep_b;
        keep_b = t;
    }
    unsigned first = 3;
    for (const int keep : {keep_a, keep_b}) {
        if (keep < 3 || static_cast<unsigned>(keep) < first)
            continue;
        if (static_cast<unsigned>(keep) > first)
            ::close_range(first, static_cast<unsigned>(keep) - 1, 0);
        first = static_cast<unsigned>(keep) + 1;
    }
    ::close_range(first, ~0U, 0);
}

}  // namespace

std::optional<pid_t> start_subprocess(const std::string& executable,
                                      const std::string& program_path,
                                      const std::string& descriptor_text) {
    const auto descriptor = parse_child_descriptor(descriptor_text);
    if (!descriptor || *descriptor > static_cast<std::uint64_t>(INT_MAX)) {
        report_failure(EBADF);
        return std::nullopt;
    }
    const int child_fd = static_cast<int>(*descriptor);

    // The child reports a failed exec through this pipe; a successful exec
    // closes it, which the parent reads as success.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        report_failure(errno);
        return std::nullopt;
    }
    std::string flag = "--child-fd";
    std::string path = program_path;
    std::string text = descriptor_text;
    char* const argv[] = {path.data(), flag.data(), text.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        report_failure(error);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(report[0]);
        close_all_except(child_fd, report[1]);
        ::fcntl(child_fd, F_SETFD, 0);
        // The parent reads its stop signals from a descriptor and keeps them
        // blocked; the new program starts with none blocked and sets up its own.
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(executable.c_str(), argv);
        const int error = errno;
        [[maybe_unused]] const auto written = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        ::waitpid(pid, nullptr, 0);
        report_failure(error);
        return std::nullopt;
    }
    return pid;
}

}  // namespace server
