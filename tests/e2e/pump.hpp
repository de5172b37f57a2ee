#pragma once
// The receive loop of the end-to-end clients: service the connection (read
// what arrived, deliver, send what is due) and wait briefly for its socket,
// until the caller's condition holds or the time is up.

#include <poll.h>

#include <chrono>

#include "client/connection.hpp"

namespace tarko::e2e {

// True when `done()` held before `limit` passed; `done` is checked after
// every round, also the first.
template <class Done>
bool pump_until(client::Connection& connection, Done done, std::chrono::milliseconds limit,
                std::chrono::milliseconds socket_wait) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        connection.service();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        pollfd readable{connection.fd(), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(socket_wait.count()));
    }
}

}  // namespace tarko::e2e
