#pragma once
// The process's readiness multiplexer over epoll. Every socket the process
// reads from is registered with a callback; `wait` runs the callbacks of the
// sockets that became readable (or hung up, or failed: the callback finds out
// by reading). The selector never reads or writes a socket itself.

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace server {

class SockSelector {
public:
    using Callback = std::function<void(std::uint64_t socket)>;

    static constexpr std::size_t kInitialEvents = 128;

    SockSelector();
    SockSelector(const SockSelector&) = delete;
    SockSelector& operator=(const SockSelector&) = delete;
    ~SockSelector();

    // Registers `socket`; false (callback not stored) when epoll refuses it,
    // for example because it is registered already.
    bool add(std::uint64_t socket, Callback callback);
    // Registers `socket` for readability and/or writability, or changes the
    // interest and callback of a socket registered already (hang-ups and
    // errors are always reported). For sockets whose owner needs to know
    // when it may write, such as the outbound HTTP client's. False when
    // epoll refuses it.
    bool watch(std::uint64_t socket, bool read, bool write, Callback callback);
    // Unregisters `socket`; nothing happens for an unknown one.
    void remove(std::uint64_t socket);
    // Waits up to `timeout_ms` (0: without limit) and runs the callbacks of
    // ready sockets in the order epoll reports them. A callback may add and
    // remove sockets; an event of a socket removed earlier in the same batch
    // is skipped. False when the wait itself failed.
    bool wait(std::uint32_t timeout_ms);
    // Runs the callbacks of the sockets ready now, without waiting.
    bool poll();

    std::size_t event_capacity() const { return events_.size(); }

private:
    bool run_ready(int timeout);

    int epoll_fd_;
    std::vector<epoll_event> events_;
    std::unordered_map<std::uint64_t, Callback> callbacks_;
};

}  // namespace server
