#include "bench/bots/bot_player.hpp"

#include <sys/epoll.h>

#include <cstdio>

namespace tarko::bots {

void PlayerContext::report_failure(const std::string& text) {
    if (errors_shown >= 5)
        return;
    if (++errors_shown == 5)
        std::fprintf(stderr, "tarko-bots: %s (further failures are only counted)\n", text.c_str());
    else
        std::fprintf(stderr, "tarko-bots: %s\n", text.c_str());
}

void PlayerContext::watch(int fd, std::uint32_t slot) const {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = slot;
    // A new socket may take the number of one just closed and still listed.
    if (::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) != 0)
        ::epoll_ctl(epoll_fd, EPOLL_CTL_MOD, fd, &event);
}

void BotPlayer::arrived(std::uint64_t now) {
    state_ = State::InRoom;
    auto& s = context_.stats;
    ++s.journeys;
    ++s.in_room;
    // Zero stands for no journey yet.
    if (s.first_journey_start_ns == 0 || journey_start_ns_ < s.first_journey_start_ns)
        s.first_journey_start_ns = journey_start_ns_;
    if (now > s.last_journey_end_ns)
        s.last_journey_end_ns = now;
}

void BotPlayer::journey_failed(const std::string& why) {
    state_ = State::Gone;
    ++context_.stats.journeys_failed;
    context_.report_failure("player " + std::to_string(id_) + ": " + why);
}

// Only for a player that arrived() counted in; in_room is unsigned and would wrap below zero.
void BotPlayer::lost() {
    state_ = State::Gone;
    --context_.stats.in_room;
    ++context_.stats.players_lost;
}

void BotPlayer::record_delivery(std::uint64_t raised_ns, std::uint64_t now) {
    // The raise time decides, not the arrival, so a delivery during the drain still counts if its
    // event was raised inside the window.
    if (!context_.in_window(raised_ns))
        return;
    ++context_.stats.delivered;
    context_.stats.latency.record(now > raised_ns ? now - raised_ns : 0);
}

void BotPlayer::record_raise(std::uint64_t raised_ns, std::uint32_t receivers) {
    if (!context_.in_window(raised_ns))
        return;
    ++context_.stats.events_sent;
    context_.stats.expected += receivers;
}

}  // namespace tarko::bots
