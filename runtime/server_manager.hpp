#pragma once
// The one object that runs a process: it takes over the configuration, sets
// up a transport server on every configured port, and runs the single-threaded
// loop of ticks (wait for sockets, service the transport servers within the
// tick time budget, slow-update the client handlers, run the due timers, and
// record busy and idle time). It is also the context of the client handlers:
// the ServerContext through which they reach the process.
//
// Servers marked `subprocess` run in child processes of this program, one
// each, fed over an IPC channel; game and client records are mirrored between
// the processes. A lost child is reaped and started again after a back-off.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <sys/types.h>

#include <spdlog/logger.h>

#include "cluster/cluster_node.hpp"
#include "config/config.hpp"
#include "enet/peer_config.hpp"
#include "enet/server.hpp"
#include "runtime/child_processes.hpp"
#include "runtime/ipc_channel.hpp"
#include "runtime/loop_clock.hpp"
#include "runtime/selector_http_loop.hpp"
#include "runtime/sock_selector.hpp"
#include "runtime/statistics_series.hpp"
#include "runtime/timer_queue.hpp"
#include "runtime/token_claims.hpp"
#include "ser/value.hpp"
#include "server/client_handler.hpp"
#include "server/client_registry.hpp"
#include "server/server_context.hpp"
#include "server/world/world.hpp"

namespace server {

class AdminSource;
class AuthProviders;
class HttpClient;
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

    // The longest wait for sockets; the loop waits less when a timer or a
    // transport server is due sooner, and not at all while work is left.
    static constexpr std::uint32_t kWaitTimeoutMs = 125;
    static constexpr std::chrono::milliseconds kSlowUpdateInterval{251};
    static constexpr std::int64_t kStunKeepaliveIntervalMs = 17500;
    // How long a token presentation waits for a record that another
    // process (or node) has not handed over yet.
    static constexpr std::int64_t kTokenRecordPatienceMs = 1000;

    // Reads the configuration file and sets everything up. Throws the
    // reader's ConfigError, std::runtime_error for an unknown region, or
    // DatabaseError for a settings database that cannot be opened or migrated.
    explicit ServerManager(const std::string& config_path, ServerManagerOptions options = {});
    // The same with a configuration read already.
    explicit ServerManager(ServerManagerConfig config, ServerManagerOptions options = {});
    // Child mode: waits on the channel to the parent for the configuration
    // record, then sets up the server it names. Throws IpcError when the
    // channel breaks first and std::runtime_error for a record it cannot use.
    explicit ServerManager(std::unique_ptr<IpcChannel> parent_channel,
                           ServerManagerOptions options = {});
    ServerManager(const ServerManager&) = delete;
    ServerManager& operator=(const ServerManager&) = delete;
    ~ServerManager();

    // Ticks until a tick returns false.
    void run();
    // The way out once the loop has ended (server_manager_stop.cpp): with the
    // DisconnectClientsOnStop setting every connected client is sent a
    // Disconnect first; then the children are told to stop (their channels
    // close) and waited for, killed when they outlast `children_patience`;
    // last the log lines are flushed. The manager takes no new work after.
    void shut_down(std::chrono::milliseconds children_patience);
    bool disconnect_clients_on_stop() const { return disconnect_clients_on_stop_; }
    // One loop iteration; returns the running flag.
    bool tick();

    // What the client handlers use (ServerContext).
    std::int64_t elapsed_ms() override;
    void schedule(std::int64_t delay_ms, Task task) override;
    void broadcast(const tarko::ser::EventMessage& message, bool to_parent,
                   bool to_children) override;
    void forward(const tarko::ser::EventMessage& message, Origin from) override;
    bool mirrors_games() const override { return mirrors_games_; }
    const std::vector<ServerConfig>& servers_config() const override { return servers_config_; }
    const std::vector<std::string>& regions() const override { return regions_; }
    std::int32_t max_connections() const override { return max_connections_; }
    std::uint8_t max_game_peers() const override { return max_game_peers_; }
    std::uint32_t key_exchanges_per_address() const override {
        return static_cast<std::uint32_t>(limits_.key_exchanges_per_address);
    }
    std::uint32_t key_exchange_burst_per_address() const override {
        return static_cast<std::uint32_t>(limits_.key_exchange_burst_per_address);
    }
    std::size_t missed_events_limit() const override {
        return static_cast<std::size_t>(limits_.missed_events_per_actor);
    }
    std::size_t missed_bytes_limit() const override {
        return static_cast<std::size_t>(limits_.missed_bytes_per_actor);
    }
    SettingsManager* settings() override { return settings_.get(); }
    AuthProviders& auth_providers() override { return *auth_providers_; }
    std::string server_address(ServerType type, std::uint8_t transport_protocol) const override;
    std::string_view static_address(std::string_view address) const override;
    std::int64_t token_record_patience_ms() const override;
    void claim_token(const std::string& token, std::function<void(bool)> done) override;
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
    bool is_subprocess() const { return is_subprocess_; }

    // The parent's end of the channel to the child serving `port`; null
    // while there is none (not started, lost, or given up).
    IpcChannel* child_channel(std::uint16_t port) { return children_->child_channel(port); }
    // The process id of that child; -1 while there is none.
    pid_t child_pid(std::uint16_t port) const { return children_->child_pid(port); }
    // The channel to the parent in child mode, else null.
    IpcChannel* parent_channel() { return children_->parent_channel(); }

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

    // This process as a node of a cluster; null without a Cluster block (and
    // always in a child, for which its parent speaks).
    cluster::ClusterNode* cluster() { return cluster_.get(); }
    GameServerChoice game_server_choice() const { return game_server_choice_; }

private:
    class ClusterHostAdapter;
    class ChildHostAdapter;

    enum class ServerStart { Listening = 0, BindFailed = 1, NotWatched = 2 };

    ServerManager(ServerManagerConfig config, ServerManagerOptions options,
                  std::unique_ptr<IpcChannel>&& parent_channel);

    void take_over(ServerManagerConfig config);
    void setup();
    void setup_http_server();
    ServerStart setup_server(std::size_t index, const tarko::enet::EnetPeerConfig& settings);
    void start_stun(tarko::enet::EnetServer& transport, const ServerConfig& config);
    void stun_keepalive(tarko::enet::EnetServer& transport, std::uint16_t port);
    void create_client(std::size_t config_index, std::shared_ptr<tarko::enet::EnetPeer> peer);
    void log_listening_summary(
        const std::vector<std::pair<const ServerConfig*, ServerStart>>& results);

    // The records of other processes (server_manager_records.cpp).
    // Acts on a mirror record of another process (a child, the parent, or
    // another node of the cluster), then sends it on to every other one.
    void apply_mirror_record(Origin origin, const tarko::ser::EventMessage& event);
    // Sends `record` everywhere it can go but back to `from`: the one place
    // that rule lives.
    void forward(const tarko::ser::EventMessage& record, Origin from, bool to_parent,
                 bool to_children);
    std::unique_ptr<ChildHost> make_child_host();
    // What a child that just started is told: every game and client record
    // this process knows.
    std::vector<tarko::ser::EventMessage> state_for_new_child();
    void forget_child(Origin origin, std::uint16_t port);
    // Decides a claim of `token` for this machine (the top process),
    // through Redis in a cluster.
    void claim_at_top(const std::string& token, std::function<void(bool)> done);
    // Tells every other process that `token` is spent.
    void announce_spent(const std::string& token);
    void apply_token_record(Origin origin, const tarko::ser::EventMessage& event);

    // The cluster (server_manager_cluster.cpp).
    void setup_cluster(ClusterConfig config);
    void apply_node_record(Origin origin, const tarko::ser::EventMessage& event);
    void cluster_service();
    // Whether a configured server may be handed out: a remote one only
    // while its node is alive.
    bool server_alive(const ServerConfig& config) const;
    // Whether a configured server has `address` as its external or a proxy
    // address.
    bool knows_address(std::string_view address) const;
    // The players of the games at `address`, as this process knows them.
    std::uint32_t players_at(std::string_view address) const;

    std::uint32_t wait_timeout_ms();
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
    // The calls to the games' authentication backends go out through the
    // selector; the checks go before the client, the client before the loop.
    SelectorHttpLoop http_loop_{selector_};
    std::unique_ptr<HttpClient> http_client_;
    std::unique_ptr<AuthProviders> auth_providers_;
    std::int32_t auth_provider_timeout_ms_ = 2000;
    std::string auth_provider_ca_file_;
    std::int32_t auth_provider_max_pending_ = 1000;

    std::vector<ServerConfig> servers_config_;
    std::vector<std::string> regions_;
    bool enable_ipv6_ = true;
    std::int32_t max_connections_ = 0;
    std::uint8_t max_game_peers_ = 0;
    std::uint32_t tick_time_budget_ = 2000;
    std::string settings_database_path_;
    std::optional<HttpServerConfig> http_config_;
    std::optional<ClusterConfig> cluster_config_;
    GameServerChoice game_server_choice_ = GameServerChoice::Random;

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

    bool is_subprocess_ = false;
    bool disconnect_clients_on_stop_ = false;
    LimitsConfig limits_;
    bool mirrors_games_ = true;
    std::unique_ptr<ChildHost> child_host_;
    std::unique_ptr<ChildProcesses> children_;
    // The origin of the record being applied (kLocalOrigin when none): what
    // applying it makes this process send goes on like the record itself,
    // never back where it came from.
    Origin applying_from_ = kLocalOrigin;
    TokenClaims claims_;
    // Addresses of other nodes' games already reported as unknown.
    std::unordered_set<std::string> unknown_node_addresses_;
    std::unique_ptr<cluster::ClusterHost> cluster_host_;
    std::unique_ptr<cluster::ClusterNode> cluster_;
    std::uint64_t busy_total_us_ = 0;
    std::uint64_t idle_total_us_ = 0;

    // Last: the HTTP server goes first and unwatches its sockets while the
    // selector is still there.
    std::unique_ptr<AdminSource> admin_source_;
    std::unique_ptr<HTTPServer> http_server_;
};

}  // namespace server
