#pragma once
// What the transport of one port refused, made room by evicting, and cut,
// for the operator's metrics. Shared by the server and its peers, which
// count their own cuts (and keep the lines about them rate-limited across
// the port, so that a crowd of slow readers cannot fill the log).

#include <cstdint>

#include "log/log_rate_limiter.hpp"

namespace tarko::enet {

struct TransportCounters {
    // Connects refused because every peer id is held by a complete
    // connection.
    std::uint64_t refused_no_free_id = 0;
    // Completions that did not echo what the server's reply carried.
    std::uint64_t refused_bad_proof = 0;
    // Half-open connections that timed out.
    std::uint64_t half_open_expired = 0;
    // Half-open connections removed to make room for a newer one, by the
    // bound that was full.
    std::uint64_t evicted_by_host = 0;
    std::uint64_t evicted_by_prefix = 0;
    std::uint64_t evicted_by_port = 0;
    // Connections cut because their send queue went over its byte limit, or
    // did not drain for too long.
    std::uint64_t send_queue_cuts = 0;
    std::uint64_t send_backlog_cuts = 0;

    server::LogRateLimiter cut_lines;
};

}  // namespace tarko::enet
