#pragma once
// What one worker counted, sent to the parent as plain bytes over a pipe:
// cumulative counters (the parent takes differences for rates) and the
// latency histogram of the events raised inside the measured window.

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "bench/bots/latency_histogram.hpp"

namespace tarko::bots {

struct BotStats {
    std::uint64_t players = 0;
    std::uint64_t in_room = 0;          // right now
    std::uint64_t players_lost = 0;     // connections the server ended or that timed out
    std::uint64_t journeys = 0;         // completed: arrived in a room
    std::uint64_t journeys_failed = 0;  // refused, timed out or cut on the way
    std::uint64_t first_journey_start_ns = 0;
    std::uint64_t last_journey_end_ns = 0;
    std::uint64_t events_sent = 0;  // raised inside the window
    std::uint64_t expected = 0;     // deliveries those events should make
    std::uint64_t delivered = 0;    // deliveries of those events
    std::uint64_t datagrams_in = 0;
    // Complaints of the players' own transport (a receive window overflowing,
    // say): losses on the tool's side rather than the server's.
    std::uint64_t client_transport_warnings = 0;
    // --rejoin: connections dropped without a word, journeys back into the
    // seat, and what the rejoiners received of the events owed to them (raised
    // after the sender heard they went inactive, before it heard them back).
    std::uint64_t drops = 0;
    std::uint64_t rejoins = 0;
    std::uint64_t rejoins_failed = 0;
    std::uint64_t owed_delivered = 0;
    std::uint64_t owed_missing = 0;
    std::uint64_t repeated = 0;  // an event of a sender not newer than its last one
    // Lost to the dead connection before the server noticed it had gone.
    std::uint64_t lost_before_noticed = 0;
    std::uint64_t backlog_dropped = 0;  // as the rejoin answers said
    LatencyHistogram latency;

    void add(const BotStats& o) {
        players += o.players;
        in_room += o.in_room;
        players_lost += o.players_lost;
        journeys += o.journeys;
        journeys_failed += o.journeys_failed;
        if (o.first_journey_start_ns != 0 &&
            (first_journey_start_ns == 0 || o.first_journey_start_ns < first_journey_start_ns))
            first_journey_start_ns = o.first_journey_start_ns;
        last_journey_end_ns = std::max(last_journey_end_ns, o.last_journey_end_ns);
        events_sent += o.events_sent;
        expected += o.expected;
        delivered += o.delivered;
        datagrams_in += o.datagrams_in;
        client_transport_warnings += o.client_transport_warnings;
        drops += o.drops;
        rejoins += o.rejoins;
        rejoins_failed += o.rejoins_failed;
        owed_delivered += o.owed_delivered;
        owed_missing += o.owed_missing;
        repeated += o.repeated;
        lost_before_noticed += o.lost_before_noticed;
        backlog_dropped += o.backlog_dropped;
        latency.add(o.latency);
    }
};
static_assert(std::is_trivially_copyable_v<BotStats>);

// What a worker tells the parent: where it is, and its counts so far.
enum class WorkerPhase : std::uint32_t {
    Joining = 0,
    Joined = 1,  // every player arrived or gave up; waiting for the start
    Running = 2,
    Finished = 3,  // the last record of the worker
};

struct WorkerReport {
    WorkerPhase phase = WorkerPhase::Joining;
    BotStats stats;
};
static_assert(std::is_trivially_copyable_v<WorkerReport>);

}  // namespace tarko::bots
