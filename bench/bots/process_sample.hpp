#pragma once
// CPU time and resident memory of another process, read from /proc: the
// server under load (or the baseline relay).

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace tarko::bots {

struct ProcessSample {
    std::uint64_t cpu_ns = 0;  // user + system time so far
    std::uint64_t rss_kib = 0;
    std::uint64_t taken_ns = 0;  // monotonic clock at the reading
};

// Nothing when the process does not exist (or /proc cannot be read).
std::optional<ProcessSample> sample_process(pid_t pid);

// The machine's count of UDP datagrams dropped for a full receive buffer
// (all sockets, all processes): what nobody read in time.
std::optional<std::uint64_t> udp_receive_buffer_drops();

// Share of one core the process used between two samples, in percent.
double cpu_percent(const ProcessSample& before, const ProcessSample& after);

}  // namespace tarko::bots
