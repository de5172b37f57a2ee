#pragma once
// Helpers for driving a ServerManager by hand: a loop clock whose waits and
// readings move time on by fixed steps, a capture of the manager's log lines,
// fake client handlers, and UDP ports picked by the system.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "enet/transport.hpp"
#include "log/logger.hpp"
#include "runtime/loop_clock.hpp"
#include "runtime/server_manager.hpp"
#include "server/client_handler.hpp"
#include "tests/udp_port_holder.hpp"

namespace server::testing {

using namespace std::chrono_literals;

// Time passes only in `wait` (by `wait_step`) and when the transport reads
// its microsecond clock (by `us_per_transport_read`, the simulated cost of
// servicing). The selector is never touched.
class ManualLoopClock final : public LoopClock, public tarko::enet::EnetClock {
public:
    TimePoint now() override { return now_; }
    tarko::enet::EnetClock& transport_clock() override { return *this; }
    void wait(SockSelector& selector, std::uint32_t timeout_ms) override {
        ++waits;
        last_timeout_ms = timeout_ms;
        now_ += wait_step;
        if (read_sockets) {
            if (timeout_ms == 0)
                selector.poll();
            else
                selector.wait(timeout_ms);
        }
    }

    std::uint32_t steady_ms() override {
        return static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now_.time_since_epoch()).count());
    }
    std::uint64_t steady_us() override {
        transport_us_ += us_per_transport_read;
        return static_cast<std::uint64_t>(
                   std::chrono::duration_cast<std::chrono::microseconds>(now_.time_since_epoch())
                       .count()) +
               transport_us_;
    }

    void advance(std::chrono::nanoseconds step) { now_ += step; }

    std::chrono::nanoseconds wait_step = 125ms;
    // Really wait on the selector (bounded by the time-out), so that real
    // sockets are read; the manager's time still moves by `wait_step` only.
    bool read_sockets = false;
    std::uint64_t us_per_transport_read = 0;
    int waits = 0;
    std::uint32_t last_timeout_ms = 0;

private:
    TimePoint now_{std::chrono::hours(1)};
    std::uint64_t transport_us_ = 0;
};

struct LogLine {
    spdlog::level::level_enum level;
    std::string text;
};

// Collects what a named logger ("ServerManager" unless told) writes while it
// exists.
class LogCapture {
public:
    explicit LogCapture(const std::string& name = "ServerManager")
        : logger_(named_logger(name)), sink_(std::make_shared<Sink>()) {
        logger_->sinks().push_back(sink_);
        previous_level_ = logger_->level();
        logger_->set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        std::erase(sinks, sink_);
        logger_->set_level(previous_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LogLine>& lines() const { return sink_->lines; }
    void clear() { sink_->lines.clear(); }
    bool contains(spdlog::level::level_enum level, const std::string& text) const {
        for (const auto& line : sink_->lines) {
            if (line.level == level && line.text == text)
                return true;
        }
        return false;
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const auto& line : sink_->lines)
            n += line.text == text ? 1 : 0;
        return n;
    }
    int count_starting_with(const std::string& prefix) const {
        int n = 0;
        for (const auto& line : sink_->lines)
            n += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    struct Sink final : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
        std::vector<LogLine> lines;
        void sink_it_(const spdlog::details::log_msg& msg) override {
            lines.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
        }
        void flush_() override {}
    };

    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<Sink> sink_;
    spdlog::level::level_enum previous_level_;
};

// A client handler that records its slow updates and disconnects, and may
// throw from its slow update or run an action there.
struct FakeHandler final : ClientHandler {
    int slow_updates = 0;
    int disconnects = 0;
    bool throw_in_slow_update = false;
    std::function<void()> on_slow_update;

    ServerType role() const override { return ServerType::NameServer; }
    const Peer* client() const override { return nullptr; }
    void slow_update() override {
        ++slow_updates;
        if (on_slow_update)
            on_slow_update();
        if (throw_in_slow_update)
            throw std::runtime_error("handler state broken");
    }
    void disconnect_peer() override { ++disconnects; }
};

using tarko::test::UdpPortHolder;

// A port that was free a moment ago.
inline std::uint16_t free_udp_port() {
    return UdpPortHolder().port();
}

inline ServerConfig server_config(ServerType type, std::uint16_t port,
                                  std::string external_address = {}) {
    ServerConfig config;
    config.type = type;
    config.port = port;
    config.external_address = std::move(external_address);
    return config;
}

inline ServerManagerConfig quiet_config(std::vector<ServerConfig> servers = {}) {
    ServerManagerConfig config;
    config.no_banner = true;
    config.servers = std::move(servers);
    return config;
}

}  // namespace server::testing
