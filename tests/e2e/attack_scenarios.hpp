#pragma once
// The attacks an outsider can run against a server, each measured: what a
// forged source receives per byte forged in its name, how long a flood of
// half-open connections keeps honest clients out and what it costs the
// server, the memory clients that never acknowledge can pin, whether the
// admin port answers while slow clients hold it, and the CPU that key
// exchanges take. A bystander in a room pings throughout. The attack tests
// assert on these figures; the attack tool prints them.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attack_kit.hpp"
#include "game_client.hpp"

namespace tarko::e2e {

// An honest player alone in a room, raising an event to itself and timing
// its return. `tick` must be called often; it measures one round at a time.
class Bystander {
public:
    explicit Bystander(std::uint16_t game_port);
    bool ready() const { return ready_; }
    // Run on every tick, for what must keep going while an attack runs (a
    // test reads the server's output, whose pipe would otherwise fill and
    // hold the server up).
    void set_pulse(std::function<void()> pulse) { pulse_ = std::move(pulse); }
    void tick();
    // Keeps ticking for `period`.
    void idle(std::chrono::milliseconds period);
    // The slowest round so far, and rounds that took longer than a second
    // (counted when they end or when the report is made).
    std::chrono::milliseconds worst() const;
    std::size_t rounds() const { return rounds_; }

private:
    std::unique_ptr<GameClient> client_;
    std::function<void()> pulse_;
    bool ready_ = false;
    bool waiting_ = false;
    std::chrono::steady_clock::time_point sent_at_{};
    std::chrono::steady_clock::time_point next_at_{};
    std::chrono::milliseconds worst_{0};
    std::size_t rounds_ = 0;
};

// ---- reflection -------------------------------------------------------------

enum class Reflection : std::uint8_t {
    ConnectBare,      // one Connect without payload (24 bytes)
    ConnectFull,      // one Connect as a genuine client sends it (56 bytes)
    ConnectRepeated,  // the same Connect ten times
    BlindInit,        // Connect, a guessed completion, Init
    BlindUnknownOps,  // ... then 60 unknown operations
    BlindJoin,        // ... then authenticate and join a room with a large event cache
};
const char* reflection_name(Reflection variant);

struct ReflectionFigures {
    std::uint64_t forged_bytes = 0;
    std::uint64_t victim_bytes = 0;
    std::uint64_t victim_datagrams = 0;
    // The victim received something beyond the handshake reply: the
    // connection was completed blind.
    bool completed = false;
    double factor() const {
        return forged_bytes == 0
                   ? 0.0
                   : static_cast<double>(victim_bytes) / static_cast<double>(forged_bytes);
    }
};

// Runs every variant at once, each from its own forged source, then counts
// what reached each source within `collect` (the server's retransmissions
// included). `room` is the game the blind join asks for.
std::vector<ReflectionFigures> run_reflections(ForgedSender& sender, std::uint16_t game_port,
                                               const std::vector<Reflection>& variants,
                                               const std::string& room, Bystander& bystander,
                                               std::chrono::milliseconds collect);

// Fills `room` with cached events of `size` bytes each (cache option 4),
// raised by `owner` at a pace the server's command limit allows.
void fill_event_cache(GameClient& owner, std::size_t count, std::size_t size,
                      Bystander* bystander = nullptr);

// ---- half-open flood ------------------------------------------------------

struct FloodFigures {
    std::size_t connects = 0;
    std::chrono::milliseconds flood_time{0};
    // Honest handshakes started while the flood ran and after it: the
    // longest any of them took, and how many did not complete within the
    // attempt limit.
    std::chrono::milliseconds slowest_honest{0};
    std::size_t honest_attempts = 0;
    std::size_t honest_failures = 0;
    // From the flood's start until an honest handshake started after it
    // completed.
    std::chrono::milliseconds lockout{0};
    std::uint64_t rss_before_kib = 0;
    std::uint64_t rss_after_kib = 0;
    double cpu_share = 0;  // of one core, over the flood and the attempts
};

// `connects` Connects from random sources in 127.0.0.0/8 (random ports), at
// most `per_second` of them a second (0: as fast as they go), with honest
// handshakes tried every `honest_every` Connects and after the flood until
// one completes (each attempt given `attempt_limit`).
FloodFigures run_half_open_flood(ForgedSender& sender, std::uint16_t port, pid_t server,
                                 std::size_t connects, std::size_t per_second,
                                 std::size_t honest_every, std::chrono::milliseconds attempt_limit,
                                 Bystander& bystander, std::uint32_t seed);

// ---- joiners that never acknowledge ---------------------------------------

struct SilentJoinFigures {
    std::size_t joined = 0;
    // For each joiner that did not get in: what went wrong.
    std::vector<std::string> failures;
    std::uint64_t rss_before_kib = 0;
    std::uint64_t rss_peak_kib = 0;  // over the watch
    std::uint64_t rss_after_kib = 0;
};

// `joiners` clients enter `room`, read their join answer and then never read
// again; the server's memory is watched for `watch`.
SilentJoinFigures run_silent_joiners(std::uint16_t game_port, pid_t server, const std::string& room,
                                     std::size_t joiners, std::chrono::milliseconds watch,
                                     Bystander& bystander, GameClient& owner);

// ---- the admin port -------------------------------------------------------

struct AdminFigures {
    std::size_t held = 0;      // connections the attacker opened
    std::size_t asked = 0;     // requests the operator made
    std::size_t answered = 0;  // ... answered with 200
    std::chrono::milliseconds slowest{0};
    std::size_t cut_by_server = 0;  // attacker connections the server closed
};

// Opens `idle` silent connections and `trickling` ones that send one byte
// every `trickle_every` to the admin port, each group spread over
// `addresses` source addresses. Meanwhile the operator asks each of `paths`
// in turn, once a second for `period`, each answer awaited up to
// `answer_limit`.
AdminFigures run_admin_lockout(std::uint16_t http_port, std::size_t idle, std::size_t trickling,
                               std::size_t addresses, std::chrono::milliseconds trickle_every,
                               std::chrono::milliseconds period,
                               std::chrono::milliseconds answer_limit,
                               const std::vector<std::string>& paths, Bystander& bystander);

// ---- key exchanges --------------------------------------------------------

struct KeyExchangeFigures {
    std::size_t requests = 0;
    std::size_t answered_ok = 0;
    std::size_t refused = 0;
    double cpu_share = 0;  // of one core, over the period
};

// `connections` clients each send key exchanges as fast as the command
// limit lets them (`per_second` each) for `period`.
KeyExchangeFigures run_key_exchange_flood(std::uint16_t port, pid_t server, std::size_t connections,
                                          std::size_t per_second, std::chrono::milliseconds period,
                                          Bystander& bystander);

}  // namespace tarko::e2e
