#pragma once
// A redis-server of the test's own on a free loopback port, without
// persistence, for the cluster tests; no system service is needed. It can be
// stopped and started again on the same port.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "server_process.hpp"

namespace tarko::e2e {

class RedisProcess {
public:
    // Picks a free port and starts; `available()` is false when Debian's
    // redis-server is not installed (scripts/install-deps).
    RedisProcess();

    static bool available();
    // Waits until it accepts connections; false when it did not start.
    bool start();
    void stop();
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string address() const;
    // PUBLISH `payload` on `channel` over a connection of its own; the number
    // of subscribers that got it, or nullopt on failure.
    std::optional<long> publish(const std::string& channel, std::span<const std::uint8_t> payload);

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> process_;
};

}  // namespace tarko::e2e
