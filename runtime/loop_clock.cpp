/*
 * Provides the one clock shared by the process, whose loop time and transport time both come from
 * steady clocks and whose waits go to the selector.
 */
#include "runtime/loop_clock.hpp"

#include <cerrno>
#include <thread>

#include "runtime/sock_selector.hpp"

namespace server {
namespace {

class SystemLoopClock final : public LoopClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    tarko::enet::EnetClock& transport_clock() override { return tarko::enet::steady_clock(); }
    void wait(SockSelector& selector, std::uint32_t timeout_ms) override {
        const bool ok = timeout_ms == 0 ? selector.poll() : selector.wait(timeout_ms);
        // An interrupted wait returns early without the substitute sleep, so the loop can carry on
        // at once.
        if (ok || errno == EINTR || timeout_ms == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    }
};

}  // namespace

LoopClock& system_loop_clock() {
    // Built on the first call and kept until exit, so the returned reference can be stored.
    static SystemLoopClock clock;
    return clock;
}

}  // namespace server
