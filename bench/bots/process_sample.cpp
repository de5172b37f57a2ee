/*
 * Reads a process's CPU time and memory, and the machine's UDP drop count, from text files under
 * /proc. CPU time is a running total, so one sample says little: a caller takes two and gives them
 * to cpu_percent in order.
 */
#include "bench/bots/process_sample.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bench/bots/event_stamp.hpp"

namespace tarko::bots {

std::optional<ProcessSample> sample_process(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream stat(base + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    // The command name may hold spaces: the fields start after its ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // Skips the ')' and the space after it: "1234 (my srv) S 1" leaves "S 1", which begins at
    // field 3.
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    std::uint64_t utime = 0;
    std::uint64_t stime = 0;
    // Field 3 (state) is the first after the name; utime and stime are 14, 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index == 14)
            utime = std::stoull(field);
        else if (index == 15)
            stime = std::stoull(field);
    }
    ProcessSample sample;
    const auto ticks = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
    // Clock ticks to nanoseconds: at 100 ticks a second one tick is 10,000,000 ns, so 250 ticks
    // are 2.5 s.
    sample.cpu_ns = (utime + stime) * (1'000'000'000ULL / ticks);
    std::ifstream status(base + "/status");
    while (std::getline(status, line)) {
        // Without this line rss_kib stays 0. stoull skips the padding and stops before the unit.
        if (line.rfind("VmRSS:", 0) == 0) {
            sample.rss_kib = std::stoull(line.substr(6));
            break;
        }
    }
    sample.taken_ns = monotonic_ns();
    return sample;
}

std::optional<std::uint64_t> udp_receive_buffer_drops() {
    std::ifstream snmp("/proc/net/snmp");
    std::string names;
    std::string values;
    while (std::getline(snmp, names)) {
        // The file holds two such lines in a row, names and then values; walking them side by side
        // finds the column by name, wherever it stands.
        if (names.rfind("Udp:", 0) != 0 || !std::getline(snmp, values))
            continue;
        std::istringstream n(names);
        std::istringstream v(values);
        std::string name;
        std::string value;
        while (n >> name && v >> value) {
            if (name == "RcvbufErrors")
                return std::stoull(value);
        }
    }
    return std::nullopt;
}

double cpu_percent(const ProcessSample& before, const ProcessSample& after) {
    if (after.taken_ns <= before.taken_ns)
        return 0;
    // Several busy threads can pass 100: 3 s of CPU time within 2 s gives 150.
    return 100.0 * static_cast<double>(after.cpu_ns - before.cpu_ns) /
           static_cast<double>(after.taken_ns - before.taken_ns);
}

}  // namespace tarko::bots
