#pragma once
// The one object that runs a process: it takes over the configuration, sets
// up a transport server on every configured port, and runs the single-threaded
// loop of ticks (wait for sockets, service the transport servers within the
// tick time budget, slow-update the client handlers, run one due timer, and
// record busy and idle time). It is also the context of the client handlers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "config/config.hpp"
#include "enet/peer_config.hpp"
#include "enet/server.hpp"
#include "runtime/client_handler.hpp"
#include "runtime/loop_clock.hpp"
#include "runtime/sock_selector.hpp"
#include "runtime/statistics_series.hpp"
#include "runtime/timer_queue.hpp"
#include "ser/value.hpp"

namespace server {

class SettingsManager;
class World;

struct ServerManagerOptions {
    // The steady clock and the real selector wait when null. Must outlive
    // the manager.
    LoopClock* clock = nullptr;
    // Creates the handler of each client that connects; without one a
    // connected transport peer simply stays connected.
    ClientFactory client_factory;
};

class ServerManager {
public:
    using TimePoint = LoopClock::TimePoint;
    using Task = TimerQueue::Task;

    static constexpr std::uint32_t kWaitTimeoutMs = 125;
    static constexpr std::chrono::milliseconds kSlowUpdateInterval{251};
    static constexpr std::int64_t kStunKeepaliveIntervalMs = 17500;

    // Reads the configuration file and sets everything up. Throws the
    // reader's ConfigError, std::runtime_error for an unknown region, or
    // DatabaseError for a settings database that cannot be opened or migrated.
    explicit ServerManager(const std::string& config_path, ServerManagerOptions options = {});
    // The same with a configuration read already.
    explicit ServerManager(ServerManagerConfig config, ServerManagerOptions options = {});
    ServerManager(const ServerManager&) = delete;
    ServerManager& operator=(const ServerManager&) = delete;
    ~ServerManager();

    // Ticks until a tick returns false.
    void run();
    // One loop iteration; returns the running flag.
    bool tick();

    // Runs `task` in a later tick, once `delay_ms` milliseconds have passed.
    // The task may schedule further tasks; `this` outlives every task.
    void schedule(std::int64_t delay_ms, Task task);

    // The public address of one configured server of `type`, picked at
    // random; for a transport protocol other than 0 (UDP) the address of its
    // proxy for that protocol when it has one. Throws std::runtime_error
    // "No server configuration found for <type>" when no server of that type
    // has an external address.
    std::string server_address(ServerType type, std::uint8_t transport_protocol) const;
    // The configured external or proxy address equal to `address`, as a view
    // that lives as long as the manager; empty (and an error logged) when
    // nothing matches.
    std::string_view static_address(std::string_view address) const;

    // Hands an IPC mirror record (game update, game removed, persistent
    // record transfer) to the parent channel and/or the child channels. A
    // process without channels drops it.
    void broadcast(const tarko::ser::EventMessage& message, bool to_parent, bool to_children);

    // Applications and stored client records of this process.
    World& world() { return *world_; }
    // The settings database; null when the configuration names none.
    SettingsManager* settings() { return settings_.get(); }

    const StatisticsSeries& busy_time() const { return busy_time_; }
    const StatisticsSeries& idle_time() const { return idle_time_; }

    // The configuration as taken over.
    const std::vector<ServerConfig>& servers_config() const { return servers_config_; }
    const std::vector<std::string>& regions() const { return regions_; }
    bool enable_ipv6() const { return enable_ipv6_; }
    std::int32_t max_connections() const { return max_connections_; }
    std::uint8_t max_game_peers() const { return max_game_peers_; }
    std::uint32_t tick_time_budget() const { return tick_time_budget_; }
    const std::string& settings_database_path() const { return settings_database_path_; }
    const std::optional<HttpServerConfig>& http_config() const { return http_config_; }
    bool is_subprocess() const { return false; }

    // The handler list: one entry per connected client, in connection order.
    void add_handler(std::unique_ptr<ClientHandler> handler);
    // Removes and destroys every entry that is `handler`; nothing happens for
    // a handler that is not in the list. Must not be called from inside the
    // handler's own callbacks: schedule it with delay 0 instead.
    void remove_handler(const ClientHandler* handler);
    const std::vector<std::unique_ptr<ClientHandler>>& handlers() const { return handlers_; }

    // The transport server of a configured port (bound or not); null when
    // the port has none in this process.
    tarko::enet::EnetServer* transport_server(std::uint16_t port);
    // The configured ports whose transport server is bound, in port order.
    std::vector<std::uint16_t> listening_ports() const;
    // The port whose transport server the next service phase starts with.
    std::optional<std::uint16_t> next_service_port() const;

    SockSelector& selector() { return selector_; }
    spdlog::logger& logger() { return *logger_; }
    std::int64_t elapsed_ms();

private:
    enum class ServerStart { Listening = 0, BindFailed = 1, NotWatched = 2 };

    void take_over(ServerManagerConfig config);
    void setup();
    void setup_http_server();
    ServerStart setup_server(std::size_t index, const tarko::enet::EnetPeerConfig& settings);
    void start_stun(tarko::enet::EnetServer& transport, const ServerConfig& config);
    void stun_keepalive(tarko::enet::EnetServer& transport, std::uint16_t port);
    void create_client(std::size_t config_index, std::shared_ptr<tarko::enet::EnetPeer> peer);
    void log_listening_summary(
        const std::vector<std::pair<const ServerConfig*, ServerStart>>& results);

    void service_transport_servers();
    void slow_update_handlers();
    void run_due_timer();

    LoopClock& clock_;
    ClientFactory client_factory_;
    // Before the handler list: departing handlers store their records here.
    std::unique_ptr<World> world_;
    std::unique_ptr<SettingsManager> settings_;
    SockSelector selector_;
    std::shared_ptr<spdlog::logger> logger_;

    std::vector<ServerConfig> servers_config_;
    std::vector<std::string> regions_;
    bool enable_ipv6_ = true;
    std::int32_t max_connections_ = 0;
    std::uint8_t max_game_peers_ = 0;
    std::uint32_t tick_time_budget_ = 2000;
    std::string settings_database_path_;
    std::optional<HttpServerConfig> http_config_;

    // Ordered by port: the order in which the service phase takes turns.
    std::map<std::uint16_t, tarko::enet::EnetServer> transport_servers_;
    std::map<std::uint16_t, tarko::enet::EnetServer>::iterator service_cursor_;

    std::vector<std::unique_ptr<ClientHandler>> handlers_;
    TimerQueue timers_;

    TimePoint start_time_;
    TimePoint last_slow_update_;
    bool running_ = true;

    StatisticsSeries busy_time_;
    StatisticsSeries idle_time_;
};

}  // namespace server
