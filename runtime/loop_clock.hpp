#pragma once
// The time source of the server manager's loop and the wait in which time
// passes while the process is idle. The process uses the steady clock and the
// socket selector; tests drive both by hand, so tick semantics are checked
// without sleeping.

#include <chrono>
#include <cstdint>

#include "enet/transport.hpp"

namespace server {

class SockSelector;

class LoopClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~LoopClock() = default;

    virtual TimePoint now() = 0;
    // The same clock as the transport reads it (milliseconds, microseconds).
    virtual tarko::enet::EnetClock& transport_clock() = 0;
    // Waits up to `timeout_ms` for readiness and runs the callbacks of the
    // sockets that became ready; 0 only runs those ready now.
    virtual void wait(SockSelector& selector, std::uint32_t timeout_ms) = 0;
};

// The steady clock and the real selector wait. When the wait itself fails
// (for example the epoll instance could not be created) it sleeps for the
// time-out instead, so that the loop never spins.
LoopClock& system_loop_clock();

}  // namespace server
