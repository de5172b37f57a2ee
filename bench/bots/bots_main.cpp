// tarko-bots: simulated players against a running Tarko server, with a raw
// UDP relay run under the same load as the yardstick. See README.md.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>

#include "bench/bots/bot_phase.hpp"
#include "bench/bots/bots_options.hpp"
#include "bench/bots/bots_report.hpp"
#include "bench/bots/raw_relay.hpp"

int main(int argc, char** argv) {
    using namespace tarko::bots;
    const auto parsed = parse_options(argc, argv);
    if (!parsed.options) {
        std::fprintf(stderr, "tarko-bots: %s\n\n%s", parsed.error.c_str(), usage().data());
        return 2;
    }
    const BotsOptions& options = *parsed.options;
    ::signal(SIGPIPE, SIG_IGN);
    // Every player holds a socket: take all the descriptors the process may.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const std::string run_id =
        std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr) % 100000);

    std::optional<PhaseResult> raw;
    if (options.baseline && options.rate > 0) {
        auto relay = start_relay();
        if (relay.pid <= 0) {
            std::fprintf(stderr, "tarko-bots: cannot start the raw relay\n");
            return 1;
        }
        raw =
            run_phase(options, PhaseSetup{PlayerKind::Raw, "raw  ", relay.pid, relay.port, run_id});
        stop_relay(relay);
    }
    const auto tarko =
        run_phase(options, PhaseSetup{PlayerKind::Tarko, "tarko", options.server_pid, 0, run_id});

    const std::string text = summary_text(options, tarko, raw);
    if (options.json) {
        std::fputs(text.c_str(), stderr);
        std::fputs(summary_json(options, tarko, raw).c_str(), stdout);
    } else {
        std::fputs(text.c_str(), stdout);
    }
    return tarko.completed ? 0 : 1;
}
