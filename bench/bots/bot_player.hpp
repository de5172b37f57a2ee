#pragma once
// One simulated player as a worker's loop drives it: started, woken when its
// socket is readable, ticked for its timers, asked to raise an event. The
// Tarko player and the raw-relay player share this face, so both runs of an
// invocation offer the same load through the same loop.

#include <cstdint>
#include <string>
#include <unordered_map>

#include "bench/bots/bot_stats.hpp"
#include "bench/bots/bots_options.hpp"
#include "bench/bots/receive_batch.hpp"

namespace tarko::bots {

// What a worker's players share: the options, the counters, the measured
// window and the worker's epoll set.
struct PlayerContext {
    const BotsOptions& options;
    BotStats& stats;
    int epoll_fd = -1;
    std::string run_id;                     // tells this invocation's user and game ids apart
    std::uint64_t window_start_ns = ~0ULL;  // events raised in [start, end) are counted
    std::uint64_t window_end_ns = ~0ULL;
    int errors_shown = 0;  // journeys' failures written to stderr, bounded
    ReceiveBatch receive_batch{};

    bool in_window(std::uint64_t ns) const { return ns >= window_start_ns && ns < window_end_ns; }
    // Writes a line about a failed journey, at most a few per worker.
    void report_failure(const std::string& text);
    // Adds `fd` to the epoll set, woken for input, tagged with `slot`.
    void watch(int fd, std::uint32_t slot) const;
};

class BotPlayer;

// A room of the plan: the creator opens it, the others follow.
struct RoomPlan {
    std::string game_id;
    std::uint32_t members = 0;
    bool opened = false;  // the creator is in (or gave up: the others try anyway)
    // Actor number -> its player, for the players to tell each other what
    // they owe a rejoiner (--rejoin).
    std::unordered_map<std::int32_t, BotPlayer*> seats;
};

class BotPlayer {
public:
    enum class State : std::uint8_t {
        Waiting,    // not started, or waiting to travel again
        Traveling,  // on the road into its room
        InRoom,
        Gone,  // failed, lost, or left for good
    };

    virtual ~BotPlayer() = default;

    // Sets off for the room; a player that left (churn) travels again.
    virtual void start(std::uint64_t now) = 0;
    // Its socket has input.
    virtual void on_readable(std::uint64_t now) = 0;
    // Timers: the transport's retransmissions and pings, stage time-outs.
    virtual void tick(std::uint64_t now) = 0;
    // Raises one event; nothing unless in the room.
    virtual void raise(std::uint64_t now) = 0;
    // Leaves the room and the server now (churn); start() brings it back.
    virtual void leave() = 0;
    // Drops the connection without a word (--rejoin); start() rejoins.
    virtual void drop() { leave(); }
    // Sender `sender` raised its events from number `from` on after it heard
    // this player's actor went inactive; `to` is its last one before it heard
    // the actor back. Those are owed to this player.
    virtual void owe_from(std::uint32_t sender, std::uint32_t from) {
        (void)sender;
        (void)from;
    }
    virtual void owe_to(std::uint32_t sender, std::uint32_t to) {
        (void)sender;
        (void)to;
    }
    // Ends the connection at the end of the run.
    virtual void stop() = 0;

    State state() const { return state_; }
    std::uint32_t id() const { return id_; }
    std::uint32_t room() const { return room_; }
    bool creator() const { return creator_; }

protected:
    BotPlayer(PlayerContext& context, std::uint32_t slot, std::uint32_t id, std::uint32_t room,
              bool creator)
        : context_(context), slot_(slot), id_(id), room_(room), creator_(creator) {}

    // Bookkeeping shared by both kinds.
    void arrived(std::uint64_t now);
    void journey_failed(const std::string& why);
    void lost();
    void record_delivery(std::uint64_t raised_ns, std::uint64_t now);
    void record_raise(std::uint64_t raised_ns, std::uint32_t receivers);

    PlayerContext& context_;
    std::uint32_t slot_;  // index in the worker
    std::uint32_t id_;    // index among all players of the invocation
    std::uint32_t room_;  // index in the worker's room plan
    bool creator_;
    State state_ = State::Waiting;
    std::uint64_t journey_start_ns_ = 0;
};

}  // namespace tarko::bots
