// Attack tool: what an outsider on the internet can do to a running server,
// measured over loopback with forged source addresses (see
// tests/e2e/attack_scenarios.hpp). A bystander plays in a room throughout
// and its slowest round trip is reported with every case.
//
//   bench_transport_attack --port <game server port> --pid <server pid>
//                          [--http-port <admin port>] [--seed N]
//                          [--connects N] [--per-second N] [--joiners N]
//                          --case <name>...
//
// Cases: reflection, half-open, silent-joiners, admin-idle, admin-trickle,
// key-exchange. The game server must admit unsolicited clients
// (allow_unsolicited: true). Forging needs root or CAP_NET_RAW.

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/attack_scenarios.hpp"

namespace {

using namespace tarko::e2e;
using std::chrono::milliseconds;

struct Options {
    std::uint16_t port = 0;
    int pid = 0;
    std::uint16_t http_port = 0;
    std::uint32_t seed = std::random_device{}();
    std::size_t connects = 100000;
    std::size_t per_second = 0;
    std::size_t joiners = 100;
    std::vector<std::string> cases;
};

void report_bystander(const Bystander& bystander) {
    std::printf("  bystander: %zu rounds, slowest %lld ms\n", bystander.rounds(),
                static_cast<long long>(bystander.worst().count()));
}

void reflection(const Options& options, ForgedSender& sender, Bystander& bystander) {
    // A room whose event cache holds about 300 KB, for the blind join.
    GameClient owner(options.port);
    owner.authenticate_and_enter("attack-room", operation::kJoinGame,
                                 {{param::kCreateIfNotExists, tarko::ser::Value(std::uint8_t{1})}});
    fill_event_cache(owner, 1000, 300, &bystander);
    const std::vector<Reflection> variants = {
        Reflection::ConnectBare, Reflection::ConnectFull,     Reflection::ConnectRepeated,
        Reflection::BlindInit,   Reflection::BlindUnknownOps, Reflection::BlindJoin,
    };
    // Owner keeps acknowledging while the figures are collected: serviced by
    // the bystander's ticks is not enough, so give it its own.
    const auto figures = run_reflections(sender, options.port, variants, "attack-room", bystander,
                                         milliseconds(9000));
    for (std::size_t i = 0; i < variants.size(); ++i) {
        const auto& f = figures[i];
        std::printf("  %-18s forged %6llu B, to the victim %8llu B in %4llu datagrams: x%.2f%s\n",
                    reflection_name(variants[i]), static_cast<unsigned long long>(f.forged_bytes),
                    static_cast<unsigned long long>(f.victim_bytes),
                    static_cast<unsigned long long>(f.victim_datagrams), f.factor(),
                    f.completed ? " (completed blind)" : "");
    }
}

void half_open(const Options& options, ForgedSender& sender, Bystander& bystander) {
    const auto f =
        run_half_open_flood(sender, options.port, options.pid, options.connects, options.per_second,
                            5000, milliseconds(1000), bystander, options.seed);
    std::printf(
        "  %zu Connects in %lld ms (seed %u); honest handshakes: %zu tried, %zu failed, slowest "
        "%lld ms; first success after the flood at %lld ms from its start\n",
        f.connects, static_cast<long long>(f.flood_time.count()), options.seed, f.honest_attempts,
        f.honest_failures, static_cast<long long>(f.slowest_honest.count()),
        static_cast<long long>(f.lockout.count()));
    std::printf("  RSS %llu -> %llu KiB; server CPU %.0f %% of a core\n",
                static_cast<unsigned long long>(f.rss_before_kib),
                static_cast<unsigned long long>(f.rss_after_kib), f.cpu_share * 100);
}

void silent_joiners(const Options& options, Bystander& bystander) {
    GameClient owner(options.port);
    owner.authenticate_and_enter("silent-room", operation::kJoinGame,
                                 {{param::kCreateIfNotExists, tarko::ser::Value(std::uint8_t{1})}});
    fill_event_cache(owner, 10000, 1000, &bystander);
    const auto f = run_silent_joiners(options.port, options.pid, "silent-room", options.joiners,
                                      milliseconds(15000), bystander, owner);
    std::printf("  %zu joiners; RSS before %llu KiB, peak %llu KiB, after %llu KiB\n", f.joined,
                static_cast<unsigned long long>(f.rss_before_kib),
                static_cast<unsigned long long>(f.rss_peak_kib),
                static_cast<unsigned long long>(f.rss_after_kib));
}

void admin(const Options& options, bool trickle, Bystander& bystander) {
    const auto f = run_admin_lockout(options.http_port, trickle ? 0 : 256, trickle ? 256 : 0, 1,
                                     milliseconds(10000), milliseconds(40000), milliseconds(2000),
                                     {"/healthz", "/apps"}, bystander);
    std::printf("  %zu held; operator answered %zu of %zu, slowest %lld ms; %zu cut by server\n",
                f.held, f.answered, f.asked, static_cast<long long>(f.slowest.count()),
                f.cut_by_server);
}

void key_exchange(const Options& options, Bystander& bystander) {
    const auto f =
        run_key_exchange_flood(options.port, options.pid, 2, 1000, milliseconds(5000), bystander);
    std::printf("  %zu requests, %zu answered, %zu refused; server CPU %.0f %% of a core\n",
                f.requests, f.answered_ok, f.refused, f.cpu_share * 100);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view flag = argv[i];
        if (flag == "--port")
            options.port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        else if (flag == "--pid")
            options.pid = std::atoi(argv[i + 1]);
        else if (flag == "--http-port")
            options.http_port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        else if (flag == "--seed")
            options.seed = static_cast<std::uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
        else if (flag == "--connects")
            options.connects = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--per-second")
            options.per_second = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--joiners")
            options.joiners = std::strtoull(argv[i + 1], nullptr, 10);
        else if (flag == "--case")
            options.cases.emplace_back(argv[i + 1]);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (options.port == 0 || options.pid == 0 || options.cases.empty()) {
        std::fprintf(stderr,
                     "usage: %s --port <game port> --pid <server pid> [--http-port N] "
                     "[--seed N] [--connects N] [--joiners N] --case <name>...\n",
                     argv[0]);
        return 2;
    }
    ForgedSender sender;
    Bystander bystander(options.port);
    if (!bystander.ready()) {
        std::fprintf(stderr, "the bystander could not enter a room on port %u\n", options.port);
        return 1;
    }
    for (const auto& name : options.cases) {
        std::printf("%s\n", name.c_str());
        const bool forges = name == "reflection" || name == "half-open";
        if (forges && !sender.available()) {
            std::printf("  skipped: %s\n", sender.error().c_str());
            continue;
        }
        if (name == "reflection")
            reflection(options, sender, bystander);
        else if (name == "half-open")
            half_open(options, sender, bystander);
        else if (name == "silent-joiners")
            silent_joiners(options, bystander);
        else if (name == "admin-idle")
            admin(options, false, bystander);
        else if (name == "admin-trickle")
            admin(options, true, bystander);
        else if (name == "key-exchange")
            key_exchange(options, bystander);
        else
            std::printf("  unknown case\n");
        report_bystander(bystander);
        std::fflush(stdout);
    }
    return 0;
}
