#pragma once
// A worker process: its share of the players (whole rooms), one epoll set
// over their sockets, and the loop that moves them into their rooms, raises
// their events on schedule and reports to the parent. Workers let one
// invocation carry more players than one process has descriptors.
//
// Protocol with the parent: the worker writes WorkerReport records to
// `report_fd` (one a second, a Joined record once every player arrived or
// gave up, a Finished record at the end); the parent writes the start of
// the measured window (u64, monotonic ns) to `control_fd` once every worker
// has joined.

#include <cstdint>
#include <string>

#include "bench/bots/bots_options.hpp"

namespace tarko::bots {

enum class PlayerKind : std::uint8_t { Tarko, Raw };

struct WorkerPlan {
    PlayerKind kind = PlayerKind::Tarko;
    std::uint32_t first_player = 0;  // id of the worker's first player
    std::uint32_t players = 0;
    std::uint16_t relay_port = 0;
    std::string run_id;
};

// Runs the worker to the end; the process's exit status.
int run_worker(const BotsOptions& options, const WorkerPlan& plan, int report_fd, int control_fd);

}  // namespace tarko::bots
