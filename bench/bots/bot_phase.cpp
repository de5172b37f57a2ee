/*
 * Measures one run from the parent process: it splits the players into whole rooms per worker,
 * forks the workers with two pipes each, and follows them through the records they send. When none
 * is still joining, it writes one shared start time to them, and it samples the server's CPU and
 * memory and the kernel's drop counter around the window. The loop in run() is single-threaded and
 * sleeps in poll_reports(), whose results in WorkerSlot decide the next step. Every exit of run()
 * goes through finish(), which ends and reaps the workers before adding up their last reports.
 */
#include "bench/bots/bot_phase.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/bots/event_stamp.hpp"

namespace tarko::bots {
namespace {

// Descriptors a worker keeps for itself: epoll, pipes, stdio, the journey's
// spare socket.
constexpr std::uint32_t kSpareDescriptors = 64;
constexpr std::uint32_t kMaxPlayersPerWorker = 16000;

// The parent's side of one worker. `last` is replaced by whole records only, so a worker that dies
// still contributes the counts of its last report to the totals.
struct WorkerSlot {
    pid_t pid = -1;
    int report_fd = -1;
    int control_fd = -1;
    WorkerReport last;
    bool finished = false;
    bool gone = false;  // its pipe closed
};

// Blocks until `size` bytes have arrived, since a pipe may hand over a record in pieces. End of
// file counts as failure even in mid-record, and the bytes read so far are then of no use.
bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        const auto n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class Phase {
public:
    Phase(const BotsOptions& options, const PhaseSetup& setup) : options_(options), setup_(setup) {}

    PhaseResult run() {
        if (setup_.server_pid > 0) {
            if (const auto s = sample_process(setup_.server_pid))
                result_.server_rss_before_kib = s->rss_kib;
        }
        if (!fork_workers())
            return finish();
        const std::uint64_t begin = monotonic_ns();
        // The longest regular run plus 30 seconds of slack: a join timeout of 60 s, a 10 s window
        // and a 500 ms drain give up after 100.5 s.
        const std::uint64_t give_up =
            begin + (options_.join_timeout_seconds + options_.seconds + 30) * kSecond +
            std::uint64_t{options_.drain_ms} * 1'000'000ULL;
        std::uint64_t next_progress = begin + kSecond;
        std::optional<ProcessSample> window_before;
        bool window_sampled = false;
        bool drops_sampled = false;
        std::optional<std::uint64_t> drops_before;
        while (!all([](const WorkerSlot& w) { return w.finished || w.gone; })) {
            const std::uint64_t now = monotonic_ns();
            if (now > give_up) {
                std::fprintf(stderr, "tarko-bots: %s workers did not finish in time\n",
                             setup_.label.c_str());
                break;
            }
            // A dead worker must not hold up the start, so `gone` counts as joined here. A
            // start_ns_ of zero means that no start has been sent, which keeps this to one call.
            if (start_ns_ == 0 && all([](const WorkerSlot& w) {
                    return w.last.phase != WorkerPhase::Joining || w.gone;
                })) {
                start_window(now);
            }
            if (start_ns_ != 0 && !drops_sampled && now >= start_ns_) {
                drops_sampled = true;
                drops_before = udp_receive_buffer_drops();
            }
            if (start_ns_ != 0 && !window_before && now >= start_ns_ && setup_.server_pid > 0)
                window_before = sample_process(setup_.server_pid);
            if (window_before && !window_sampled && now >= start_ns_ + options_.seconds * kSecond) {
                window_sampled = true;
                if (const auto after = sample_process(setup_.server_pid)) {
                    result_.server_cpu_percent = cpu_percent(*window_before, *after);
                    result_.server_rss_kib = after->rss_kib;
                }
            }
            if (now >= next_progress) {
                progress(now);
                next_progress += kSecond;
            }
            // Wakes for the next progress line or, if sooner, for the window edge where the server
            // is to be sampled; otherwise a sample could come up to a second late.
            std::uint64_t until = next_progress;
            if (setup_.server_pid > 0 && start_ns_ != 0 && !window_before)
                until = std::min(until, start_ns_);
            else if (window_before && !window_sampled)
                until = std::min(until, start_ns_ + options_.seconds * kSecond);
            poll_reports(until > now ? until - now : 0);
        }
        result_.completed = all([](const WorkerSlot& w) { return w.finished; });
        if (const auto drops_after = udp_receive_buffer_drops(); drops_before && drops_after)
            result_.udp_receive_buffer_drops = *drops_after - *drops_before;
        return finish();
    }

private:
    template <class Pred>
    bool all(Pred pred) const {
        return std::all_of(workers_.begin(), workers_.end(), pred);
    }

    bool fork_workers() {
        const std::uint32_t per_worker = players_per_worker(options_);
        const std::uint32_t k = options_.room_size;
        const std::uint32_t rooms = (options_.players + k - 1) / k;
        std::uint32_t count = options_.workers;
        if (count == 0)
            count = (options_.players + per_worker - 1) / per_worker;
        count = std::clamp<std::uint32_t>(count, 1, rooms);
        plans_.resize(count);
        for (std::uint32_t w = 0; w < count; ++w) {
            // Multiplying before dividing keeps the shares within one room of each other and
            // leaves no gap: 10 rooms over 3 workers start at 0, 3 and 6 and end at 10. With rooms
            // of 10 and 95 players, the last worker gets min(95, 100) - 60 = 35 players.
            const std::uint32_t first_room = rooms * w / count;
            const std::uint32_t end_room = rooms * (w + 1) / count;
            auto& plan = plans_[w];
            plan.kind = setup_.kind;
            plan.first_player = first_room * k;
            plan.players = std::min(options_.players, end_room * k) - plan.first_player;
            plan.relay_port = setup_.relay_port;
            plan.run_id = setup_.run_id;
        }
        result_.workers = count;
        // Anything still buffered in stdio would be copied into each child and printed again by
        // its own fflush.
        std::fflush(nullptr);
        for (std::uint32_t w = 0; w < count; ++w) {
            int report[2];
            int control[2];
            if (::pipe(report) != 0)
                return false;
            if (::pipe(control) != 0) {
                ::close(report[0]);
                ::close(report[1]);
                return false;
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGTERM);
                ::close(report[0]);
                ::close(control[1]);
                // The child inherits the parent's pipe ends for the earlier workers. Kept open,
                // the write end of a control pipe would hide the parent's death from that worker,
                // whose read would not see end of file.
                for (const auto& other : workers_) {
                    ::close(other.report_fd);
                    ::close(other.control_fd);
                }
                const int status = run_worker(options_, plans_[w], report[1], control[0]);
                // _exit() skips the exit handlers and static destructors inherited from the
                // parent, and with them the stdio flush, so that is done by hand.
                std::fflush(nullptr);
                ::_exit(status);
            }
            ::close(report[1]);
            ::close(control[0]);
            if (pid < 0) {
                ::close(report[0]);
                ::close(control[1]);
                return false;
            }
            WorkerSlot slot;
            slot.pid = pid;
            slot.report_fd = report[0];
            slot.control_fd = control[1];
            workers_.push_back(slot);
        }
        join_begin_ns_ = monotonic_ns();
        return true;
    }

    void start_window(std::uint64_t now) {
        start_ns_ = now + 100'000'000ULL;  // every worker has it before it begins
        result_.join_seconds = static_cast<double>(now - join_begin_ns_) / 1e9;
        for (auto& w : workers_) {
            if (!w.gone && ::write(w.control_fd, &start_ns_, sizeof(start_ns_)) !=
                               static_cast<ssize_t>(sizeof(start_ns_))) {
                w.gone = true;
            }
        }
    }

    // Takes at most one record per worker and call; further ones stay in the pipe and make the
    // next poll() return at once.
    void poll_reports(std::uint64_t wait_ns) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < workers_.size(); ++i) {
            if (workers_[i].gone || workers_[i].finished)
                continue;
            fds.push_back({workers_[i].report_fd, POLLIN, 0});
            index.push_back(i);
        }
        if (fds.empty())
            return;
        // At least a millisecond: the parent must not take a core from the
        // workers and the server it measures.
        const int timeout =
            static_cast<int>(std::clamp<std::uint64_t>(wait_ns / 1'000'000ULL, 1, 1000));
        if (::poll(fds.data(), fds.size(), timeout) <= 0)
            return;
        for (std::size_t j = 0; j < fds.size(); ++j) {
            // A hang-up also sets revents without being asked for; the read then delivers what is
            // left in the pipe or fails and marks the worker gone.
            if (fds[j].revents == 0)
                continue;
            auto& w = workers_[index[j]];
            if (!read_all(w.report_fd, &report_, sizeof(report_))) {
                w.gone = true;
                continue;
            }
            w.last = report_;
            w.finished = report_.phase == WorkerPhase::Finished;
        }
    }

    BotStats total() const {
        BotStats sum;
        for (const auto& w : workers_)
            sum.add(w.last.stats);
        return sum;
    }

    // Rates come from the difference to the previous call; the first has none and divides by one
    // second. Events are counted only once the window has begun, so both rates stay at zero while
    // players join.
    void progress(std::uint64_t now) {
        if (!options_.progress)
            return;
        const BotStats sum = total();
        const double dt =
            last_progress_ns_ ? static_cast<double>(now - last_progress_ns_) / 1e9 : 1;
        const double events = static_cast<double>(sum.events_sent - last_sent_) / dt;
        const double deliveries = static_cast<double>(sum.delivered - last_delivered_) / dt;
        last_sent_ = sum.events_sent;
        last_delivered_ = sum.delivered;
        last_progress_ns_ = now;
        const double elapsed = static_cast<double>(now - join_begin_ns_) / 1e9;
        std::fprintf(stderr,
                     "[%s %5.0fs] players %llu/%llu in rooms, lost %llu, failed %llu, events/s "
                     "%.0f, deliveries/s %.0f, p99 %.2f ms\n",
                     setup_.label.c_str(), elapsed, static_cast<unsigned long long>(sum.in_room),
                     static_cast<unsigned long long>(options_.players),
                     static_cast<unsigned long long>(sum.players_lost),
                     static_cast<unsigned long long>(sum.journeys_failed), events, deliveries,
                     ms(sum.latency.quantile(0.99)));
    }

    // Closing the control pipe and SIGTERM both tell an unfinished worker to stop; one that
    // reported Finished is left to exit by itself. waitpid() blocks until it has.
    PhaseResult finish() {
        for (auto& w : workers_) {
            ::close(w.report_fd);
            ::close(w.control_fd);
            if (!w.finished)
                ::kill(w.pid, SIGTERM);
            int status = 0;
            ::waitpid(w.pid, &status, 0);
        }
        result_.stats = total();
        result_.window_seconds = options_.seconds;
        return result_;
    }

    const BotsOptions& options_;
    const PhaseSetup& setup_;
    std::vector<WorkerPlan> plans_;
    std::vector<WorkerSlot> workers_;
    PhaseResult result_;
    WorkerReport report_;
    std::uint64_t join_begin_ns_ = 0;
    std::uint64_t start_ns_ = 0;
    std::uint64_t last_progress_ns_ = 0;
    std::uint64_t last_sent_ = 0;
    std::uint64_t last_delivered_ = 0;
};

}  // namespace

std::uint32_t players_per_worker(const BotsOptions& options) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const auto descriptors = static_cast<std::uint32_t>(
        std::min<rlim_t>(limit.rlim_cur, std::uint64_t{kMaxPlayersPerWorker} + kSpareDescriptors));
    std::uint32_t players =
        descriptors > kSpareDescriptors * 2 ? descriptors - kSpareDescriptors : kSpareDescriptors;
    // With a limit of 1024 this is 960, which rooms of 7 round down to 959. A room larger than the
    // whole allowance rounds down to 0, and the maximum below raises that to one room.
    players -= players % options.room_size;
    return std::max(players, options.room_size);
}

PhaseResult run_phase(const BotsOptions& options, const PhaseSetup& setup) {
    auto phase = std::make_unique<Phase>(options, setup);
    return phase->run();
}

}  // namespace tarko::bots
