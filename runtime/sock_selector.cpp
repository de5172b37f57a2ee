#include "runtime/sock_selector.hpp"

#include <unistd.h>

namespace server {
namespace {

// Without EPOLLET the reports are level-triggered, so a socket that was not read empty is reported
// again.
constexpr std::uint32_t kInterest = EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP;

}  // namespace

SockSelector::SockSelector() : epoll_fd_(::epoll_create1(0)), events_(kInitialEvents) {}

SockSelector::~SockSelector() {
    if (epoll_fd_ >= 0)
        ::close(epoll_fd_);
}

bool SockSelector::add(std::uint64_t socket, Callback callback) {
    epoll_event event{};
    event.events = kInterest;
    event.data.u64 = socket;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, static_cast<int>(socket), &event) != 0)
        return false;
    callbacks_[socket] = std::move(callback);
    return true;
}

bool SockSelector::watch(std::uint64_t socket, bool read, bool write, Callback callback) {
    epoll_event event{};
    event.events = EPOLLERR | EPOLLHUP | (read ? EPOLLIN | EPOLLRDHUP : 0U) | (write ? EPOLLOUT : 0U);
    event.data.u64 = socket;
    const int fd = static_cast<int>(socket);
    // A descriptor closed and reused by its owner may or may not still be in
    // the interest set: try both ways.
    const int op = callbacks_.contains(socket) ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(epoll_fd_, op, fd, &event) != 0 &&
        ::epoll_ctl(epoll_fd_, op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) !=
            0)
        return false;
    callbacks_[socket] = std::move(callback);
    return true;
}

void SockSelector::remove(std::uint64_t socket) {
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, static_cast<int>(socket), nullptr);
    callbacks_.erase(socket);
}

bool SockSelector::wait(std::uint32_t timeout_ms) {
    // epoll_wait takes -1 as no limit and 0 as no waiting, so wait(0) becomes -1 while wait(250)
    // stays 250.
    return run_ready(timeout_ms == 0 ? -1 : static_cast<int>(timeout_ms));
}

bool SockSelector::poll() {
    return run_ready(0);
}

bool SockSelector::run_ready(int timeout) {
    const int count =
        ::epoll_wait(epoll_fd_, events_.data(), static_cast<int>(events_.size()), timeout);
    if (count < 0)
        return false;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t socket = events_[static_cast<std::size_t>(i)].data.u64;
        auto it = callbacks_.find(socket);
        if (it == callbacks_.end())
            continue;
        // A copy: the callback may remove or replace its own registration.
        auto callback = it->second;
        callback(socket);
    }
    // A full batch may have left ready sockets unreported, so the next call has twice the room,
    // 256 after the initial 128.
    if (static_cast<std::size_t>(count) == events_.size())
        events_.resize(events_.size() * 2);
    return true;
}

}  // namespace server
