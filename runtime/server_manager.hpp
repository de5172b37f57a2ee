#pragma once
// The one object that runs a process: it takes over the configuration, sets
// up a transport server on every configured port, and runs the single-threaded
// loop of ticks (wait for sockets, service the transport servers within the
// tick time budget, slow-update the client handlers, run one due timer, and
// record busy and idle time). It is also the context of the client handlers:
// the ServerContext through which they reach the process.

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
#include "runtime/loop_clock.hpp"
#include "runtime/sock_selector.hpp"
#include "runtime/statistics_series.hpp"
#include "runtime/timer_queue.hpp"
#include "ser/value.hpp"
#include "server/client_handler.hpp"
#include "server/client_registry.hpp"
#include "server/server_context.hpp"

namespace server {

class AdminSource;
class HTTPServer;

struct ServerManagerOptions {
    // The steady clock and the real selector wait when null. Must outlive
    // the manager.
    LoopClock* clock = nullptr;
    // Creates the handler of each client that connects; without one a
    // connected transport peer simply stays connected.
    ClientFactory client_factory;
};

class ServerManager final : public ServerContext {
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

    // What the client handlers use (ServerContext).
    std::int64_t elapsed_ms() override;
    void schedule(std::int64_t delay_ms, Task task) override;
    void broadcast(const tarko::ser::EventMessage& message, bool to_parent,
                   bool to_children) override;
    const std::vector<ServerConfig>& servers_config() const override { return servers_config_; }
    const std::vector<std::string>& regions() const override { return regions_; }
    std::int32_t max_connections() const override { return max_connections_; }
    std::uint8_t max_game_peers() const override { return max_game_peers_; }
    SettingsManager* settings() override { return settings_.get(); }
    std::string server_address(ServerType type, std::uint8_t transport_protocol) const override;
    std::string_view static_address(std::string_view address) const override;
    World& world() override { return *world_; }
    ClientRegistry& clients() override { return clients_; }
    spdlog::logger& logger() override { return *logger_; }

    const StatisticsSeries& busy_time() const { return busy_time_; }
    const StatisticsSeries& idle_time() const { return idle_time_; }
    // Microseconds spent working and waiting since the loop started.
    std::uint64_t busy_total_us() const { return busy_total_us_; }
    std::uint64_t idle_total_us() const { return idle_total_us_; }
    LoopClock& loop_clock() { return clock_; }
    // The admin HTTP server; null when the configuration does not enable it.
    HTTPServer* http_server() { return http_server_.get(); }

    // The rest of the configuration as taken over.
    bool enable_ipv6() const { return enable_ipv6_; }
    std::uint32_t tick_time_budget() const { return tick_time_budget_; }
    const std::string& settings_database_path() const { return settings_database_path_; }
    const std::optional<HttpServerConfig>& http_config() const { return http_config_; }
    bool is_subprocess() const { return false; }

    // The handler list (the client registry): one entry per connected
    // client, in connection order. See ClientRegistry for removal.
    void add_handler(std::unique_ptr<ClientHandler> handler) { clients_.add(std::move(handler)); }
    void remove_handler(const ClientHandler* handler) { clients_.remove(handler); }
    const std::vector<std::unique_ptr<ClientHandler>>& handlers() const {
        return clients_.handlers();
    }

    // The transport server of a configured port (bound or not); null when
    // the port has none in this process.
    tarko::enet::EnetServer* transport_server(std::uint16_t port);
    // The configured ports whose transport server is bound, in port order.
    std::vector<std::uint16_t> listening_ports() const;
    // The port whose transport server the next service phase starts with.
    std::optional<std::uint16_t> next_service_port() const;

    SockSelector& selector() { return selector_; }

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

    ClientRegistry clients_;
    TimerQueue timers_;

    TimePoint start_time_;
    TimePoint last_slow_update_;
    bool running_ = true;

    StatisticsSeries busy_time_;
    StatisticsSeries idle_time_;
    std::uint64_t busy_total_us_ = 0;
    std::uint64_t idle_total_us_ = 0;

    // Last: the HTTP server goes first and unwatches its sockets while the
    // selector is still there.
    std::unique_ptr<AdminSource> admin_source_;
    std::unique_ptr<HTTPServer> http_server_;
};

}  // namespace server
