#pragma once
// One run of the invocation (the raw baseline or Tarko): forks the workers,
// starts the measured window once all of them have joined, prints the
// progress line, samples the server, and adds up what the workers report.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "bench/bots/bot_stats.hpp"
#include "bench/bots/bot_worker.hpp"
#include "bench/bots/bots_options.hpp"
#include "bench/bots/process_sample.hpp"

namespace tarko::bots {

struct PhaseResult {
    bool completed = false;  // every worker reported to the end
    BotStats stats;
    std::uint32_t workers = 0;
    double window_seconds = 0;
    double join_seconds = 0;
    // The server (or relay), when its pid was given.
    std::optional<double> server_cpu_percent;
    std::optional<std::uint64_t> server_rss_kib;
    std::optional<std::uint64_t> server_rss_before_kib;  // before the players came
    // Datagrams the kernel dropped on this machine for full receive buffers
    // during the measured window and the drain (any socket: the server's or
    // a player's).
    std::optional<std::uint64_t> udp_receive_buffer_drops;
};

struct PhaseSetup {
    PlayerKind kind = PlayerKind::Tarko;
    std::string label;  // on the progress line
    pid_t server_pid = 0;
    std::uint16_t relay_port = 0;
    std::string run_id;
};

PhaseResult run_phase(const BotsOptions& options, const PhaseSetup& setup);

// Players per worker: whole rooms, within the process's descriptor limit.
std::uint32_t players_per_worker(const BotsOptions& options);

}  // namespace tarko::bots
