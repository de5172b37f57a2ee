#include "bench/bots/bot_worker.hpp"

#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "bench/bots/bot_player.hpp"
#include "bench/bots/event_stamp.hpp"
#include "bench/bots/raw_player.hpp"
#include "bench/bots/tarko_player.hpp"

namespace tarko::bots {
namespace {

// Player tags are 32-bit slots, so this value cannot be one of them.
constexpr std::uint64_t kControlTag = ~0ULL;
constexpr std::uint64_t kRejoinDelay = 100'000'000ULL;
constexpr int kRaisesPerWake = 64;

// A share of the players, picked by id so that it is spread over rooms and
// workers and the same in every run.
bool in_share(std::uint32_t id, std::uint32_t salt, double share) {
    // The hash lies in 0 to 10006, so a share of 0 picks nobody and 1 picks everyone. With salt
    // 17, id 0 gives 17 and is in a share of 0.5 (below 5003.5), while id 1 gives 8979 and is not.
    const std::uint64_t h = (std::uint64_t{id} * 2654435761ULL + salt) % 10007;
    return static_cast<double>(h) < share * 10007.0;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const auto n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class Worker {
public:
    Worker(const BotsOptions& options, const WorkerPlan& plan, int report_fd, int control_fd)
        : options_(options),
          plan_(plan),
          report_fd_(report_fd),
          control_fd_(control_fd),
          context_{options, stats_, ::epoll_create1(EPOLL_CLOEXEC), plan.run_id},
          random_(plan.first_player + 1) {
        stats_.players = plan.players;
        const std::uint32_t k = options.room_size;
        const std::uint32_t room_count = (plan.players + k - 1) / k;
        rooms_.resize(room_count);
        for (std::uint32_t r = 0; r < room_count; ++r) {
            // first_player is a multiple of the room size, so this is the room's number across all
            // workers: with rooms of 10 and a first player of 60, r = 2 is room 8.
            const std::uint32_t global_room = plan.first_player / k + r;
            rooms_[r].game_id = "bots-" + plan.run_id + "-" + std::to_string(global_room);
            rooms_[r].members = std::min(k, plan.players - r * k);
        }
        players_.reserve(plan.players);
        for (std::uint32_t i = 0; i < plan.players; ++i) {
            const std::uint32_t id = plan.first_player + i;
            const std::uint32_t room = i / k;
            if (plan.kind == PlayerKind::Tarko) {
                players_.push_back(
                    std::make_unique<TarkoPlayer>(context_, rooms_[room], i, id, room, i % k == 0,
                                                  in_share(id, 17, options.v16_share),
                                                  in_share(id, 9001, options.encrypt_share)));
            } else {
                players_.push_back(std::make_unique<RawPlayer>(context_, plan.relay_port,
                                                               rooms_[room].members, i, id, room,
                                                               plan.first_player / k + room));
            }
        }
        leave_at_.assign(plan.players, 0);
        rejoin_at_.assign(plan.players, 0);
        epoll_event control{};
        control.events = EPOLLIN;
        control.data.u64 = kControlTag;
        ::epoll_ctl(context_.epoll_fd, EPOLL_CTL_ADD, control_fd_, &control);
        // Transport timers (retransmission, pings) need a visit now and then;
        // more players are visited less often, so the visits stay cheap.
        sweep_interval_ = std::clamp<std::uint64_t>(std::uint64_t{plan.players} * 10'000ULL,
                                                    10'000'000ULL, 250'000'000ULL);
        // A rate of zero leaves the interval at zero, which raise_due() and next_due() take as no
        // events; a rate of 20 gives 50 ms.
        if (options.rate > 0)
            interval_ns_ = static_cast<std::uint64_t>(1e9 / options.rate);
    }

    ~Worker() {
        // The players go first, while the epoll set is still open.
        players_.clear();
        ::close(context_.epoll_fd);
    }

    int run() {
        const std::uint64_t begin = monotonic_ns();
        const std::uint64_t join_deadline = begin + options_.join_timeout_seconds * kSecond;
        std::uint64_t next_report = begin + kSecond;
        std::uint64_t next_sweep = begin;
        for (;;) {
            const std::uint64_t now = monotonic_ns();
            if (phase_ == WorkerPhase::Running && now >= context_.window_end_ns + drain_ns()) {
                // Reported before the players stop, so that ending the connections does not show
                // in the counts.
                report(WorkerPhase::Finished);
                for (auto& player : players_)
                    player->stop();
                return 0;
            }
            if (now >= next_sweep) {
                sweep(now);
                next_sweep = now + sweep_interval_;
            }
            if (phase_ == WorkerPhase::Joining && (settled() || now >= join_deadline)) {
                // Also what the reports of every second say from now on: one
                // saying "joining" after it would hold the parent's start.
                phase_ = WorkerPhase::Joined;
                report(phase_);
            }
            if (phase_ == WorkerPhase::Running)
                raise_due(now);
            if (now >= next_report) {
                report(phase_);
                next_report += kSecond;
            }
            // The next report needs no wake-up of its own, as sweeps come at most 250 ms apart. A
            // failed wait ends the process without a Finished record, and the parent sees its pipe
            // close.
            if (!wait(std::min(next_sweep, next_due()), now))
                return 1;
        }
    }

private:
    std::uint64_t drain_ns() const { return std::uint64_t{options_.drain_ms} * 1'000'000ULL; }

    bool settled() const {
        return std::all_of(players_.begin(), players_.end(), [](const auto& p) {
            return p->state() == BotPlayer::State::InRoom || p->state() == BotPlayer::State::Gone;
        });
    }

    // Starts whom the concurrency bound lets travel (a room's creator first,
    // the others once it is in or gave up), runs every player's timers and,
    // with churn, sends players out and brings them back.
    void sweep(std::uint64_t now) {
        std::uint32_t traveling = 0;
        for (const auto& p : players_)
            traveling += p->state() == BotPlayer::State::Traveling ? 1 : 0;
        for (std::uint32_t i = 0; i < players_.size(); ++i) {
            auto& player = *players_[i];
            player.tick(now);
            if (player.state() != BotPlayer::State::Waiting ||
                traveling >= options_.join_concurrency) {
                continue;
            }
            if (rejoin_at_[i] != 0) {
                if (now < rejoin_at_[i])
                    continue;
            } else if (!player.creator() && plan_.kind == PlayerKind::Tarko) {
                const auto& room = rooms_[player.room()];
                const auto& creator = *players_[i - i % options_.room_size];
                if (!room.opened && creator.state() != BotPlayer::State::Gone)
                    continue;
            }
            rejoin_at_[i] = 0;
            player.start(now);
            ++traveling;
        }
        if ((options_.churn_seconds > 0 || options_.rejoin_seconds > 0) &&
            phase_ == WorkerPhase::Running && plan_.kind == PlayerKind::Tarko)
            churn(now);
    }

    // Players leave after a random stay (--churn) or lose their connection
    // (--rejoin), and come back after a while.
    void churn(std::uint64_t now) {
        const bool drop = options_.rejoin_seconds > 0;
        std::exponential_distribution<double> stay(
            1.0 / (drop ? options_.rejoin_seconds : options_.churn_seconds));
        const std::uint64_t away =
            drop ? std::uint64_t{options_.away_ms} * 1'000'000ULL : kRejoinDelay;
        for (std::uint32_t i = 0; i < players_.size(); ++i) {
            auto& player = *players_[i];
            if (player.state() != BotPlayer::State::InRoom) {
                leave_at_[i] = 0;
                continue;
            }
            if (leave_at_[i] == 0) {
                leave_at_[i] = now + static_cast<std::uint64_t>(stay(random_) * 1e9);
            } else if (now >= leave_at_[i]) {
                if (drop)
                    player.drop();
                else
                    player.leave();
                leave_at_[i] = 0;
                rejoin_at_[i] = now + std::max<std::uint64_t>(away, 1);
            }
        }
    }

    // The raise schedule: player i raises at start + phase(i) + m * interval.
    // All players share the interval, so their order never changes and one
    // cursor walks it.
    std::uint64_t due(std::uint32_t slot, std::uint64_t round) const {
        // The phase uses the id across all workers, so together they spread their raises evenly
        // over the interval. At 100 ms and 1000 players, id 250 has a phase of 25 ms and raises in
        // round 3 at 325 ms after the start. In burst mode all players share phase zero.
        std::uint64_t phase = 0;
        if (!options_.burst) {
            phase = static_cast<std::uint64_t>(static_cast<double>(interval_ns_) *
                                               (plan_.first_player + slot) / options_.players);
        }
        return context_.window_start_ns + phase + round * interval_ns_;
    }

    std::uint64_t next_due() const {
        if (phase_ != WorkerPhase::Running || interval_ns_ == 0 || players_.empty())
            return ~0ULL;
        return due(cursor_, round_);
    }

    // A worker that fell behind catches up a slice at a time: the sockets
    // are read between slices, so late events cannot starve the deliveries.
    void raise_due(std::uint64_t now) {
        if (interval_ns_ == 0 || players_.empty())
            return;
        // If the slice runs out with raises still due, next_due() lies in the past and wait() gets
        // a zero timeout: it serves what is there and the loop comes straight back.
        for (int slice = 0; slice < kRaisesPerWake; ++slice) {
            const std::uint64_t at = due(cursor_, round_);
            if (at > now || at >= context_.window_end_ns)
                return;
            players_[cursor_]->raise(now);
            if (++cursor_ == players_.size()) {
                cursor_ = 0;
                ++round_;
            }
        }
    }

    // Waits for input until `until` (or briefly), then serves it.
    bool wait(std::uint64_t until, std::uint64_t now) {
        std::array<epoll_event, 256> events;
        const std::uint64_t span = until > now ? until - now : 0;
        // epoll_pwait2() takes nanoseconds; a timeout in whole milliseconds would blur the raise
        // schedule.
        timespec timeout{static_cast<time_t>(span / kSecond), static_cast<long>(span % kSecond)};
        const int n = ::epoll_pwait2(context_.epoll_fd, events.data(),
                                     static_cast<int>(events.size()), &timeout, nullptr);
        if (n < 0)
            return errno == EINTR;
        for (int i = 0; i < n; ++i) {
            const auto tag = events[i].data.u64;
            if (tag == kControlTag) {
                if (!take_control())
                    return false;
                continue;
            }
            // The clock is read for each socket, because `now` grows stale while earlier ones are
            // served.
            if (tag < players_.size())
                players_[tag]->on_readable(monotonic_ns());
        }
        return true;
    }

    bool take_control() {
        std::uint64_t start = 0;
        if (::read(control_fd_, &start, sizeof(start)) != static_cast<ssize_t>(sizeof(start)))
            return false;  // the parent is gone
        context_.window_start_ns = start;
        context_.window_end_ns = start + options_.seconds * kSecond;
        // The phase changes before the window opens, as the start normally lies ahead; due() is
        // never earlier than the window start, so nothing is raised too soon.
        phase_ = WorkerPhase::Running;
        return true;
    }

    void report(WorkerPhase phase) {
        WorkerReport record;
        record.phase = phase;
        record.stats = stats_;
        write_all(report_fd_, &record, sizeof(record));
    }

    const BotsOptions& options_;
    const WorkerPlan& plan_;
    int report_fd_;
    int control_fd_;
    BotStats stats_;
    PlayerContext context_;
    std::vector<RoomPlan> rooms_;
    std::vector<std::unique_ptr<BotPlayer>> players_;
    // In this vector and the next, zero means no time set; other values are absolute times.
    std::vector<std::uint64_t> leave_at_;
    std::vector<std::uint64_t> rejoin_at_;
    std::mt19937_64 random_;
    WorkerPhase phase_ = WorkerPhase::Joining;
    // Nanoseconds between sweeps, 10 microseconds per player within 10 to 250 ms: 5000 players
    // give 50 ms.
    std::uint64_t sweep_interval_ = 0;
    std::uint64_t interval_ns_ = 0;
    std::uint32_t cursor_ = 0;
    std::uint64_t round_ = 0;
};

}  // namespace

int run_worker(const BotsOptions& options, const WorkerPlan& plan, int report_fd, int control_fd) {
    auto worker = std::make_unique<Worker>(options, plan, report_fd, control_fd);
    return worker->run();
}

}  // namespace tarko::bots
