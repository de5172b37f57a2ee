#include "runtime/server_manager.hpp"

#include <algorithm>
#include <random>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "cluster/cluster_node.hpp"
#include "config/config_reader.hpp"
#include "config/regions.hpp"
#include "enet/endpoint.hpp"
#include "http/http_client.hpp"
#include "http/http_server.hpp"
#include "log/logger.hpp"
#include "runtime/banner.hpp"
#include "runtime/child_configuration.hpp"
#include "server/admin/admin_source.hpp"
#include "server/auth/auth_providers.hpp"
#include "server/world/world.hpp"
#include "storage/database_error.hpp"
#include "storage/settings_manager.hpp"

namespace server {
namespace {

using tarko::enet::EnetPeerConfig;
using tarko::enet::EnetServer;

// The transport settings of every in-process server.
// A client whose messages wait this long (its send queue never empty) has
// fallen a minute behind the game: it is cut rather than fed stale state.
constexpr std::uint32_t kSendBacklogLimitMs = 60000;

EnetPeerConfig transport_settings(std::uint32_t time_base, const LimitsConfig& limits) {
    EnetPeerConfig settings;
    settings.mtu = 1200;
    settings.channel_count = 2;
    settings.use_crc = 0;
    settings.time_base = time_base;
    settings.ping_interval = 1000;
    settings.disconnect_timeout = 5000;
    settings.max_send_attempts = 7;
    settings.backoff_after = 0;
    settings.unreliable_backlog_limit = 0;
    settings.size_limit = 512000;
    settings.command_rate_limit = 1500;
    settings.deliveries_per_service = 16;
    settings.send_queue_limit = static_cast<std::uint64_t>(limits.send_queue_bytes);
    settings.send_backlog_limit_ms = kSendBacklogLimitMs;
    return settings;
}

// Picks among the configured servers of a type; one generator for the whole
// process with a fixed seed, so a given configuration hands out the same
// sequence of addresses on every start.
std::mt19937& address_random() {
    static std::mt19937 random(1234);
    return random;
}

std::string describe(const std::exception& e) {
    return e.what();
}

// A database this process may not write is not migrated: it must hold the
// current tables already, or every client would be refused later, one at a
// time, instead of the operator being told now.
void probe_read_only_settings(SettingsManager& settings) {
    settings.get_app_settings("unknown");
    settings.get_auth_provider("unknown", 0);
}

}  // namespace

ServerManager::ServerManager(const std::string& config_path, ServerManagerOptions options)
    : ServerManager(read_configuration(config_path), std::move(options)) {}

ServerManager::ServerManager(ServerManagerConfig config, ServerManagerOptions options)
    : ServerManager(std::move(config), std::move(options), nullptr) {}

ServerManager::ServerManager(std::unique_ptr<IpcChannel> parent_channel,
                             ServerManagerOptions options)
    : ServerManager(receive_configuration(*parent_channel), std::move(options),
                    std::move(parent_channel)) {}

ServerManager::ServerManager(ServerManagerConfig config, ServerManagerOptions options,
                             std::unique_ptr<IpcChannel>&& parent_channel)
    : clock_(options.clock != nullptr ? *options.clock : system_loop_clock()),
      client_factory_(std::move(options.client_factory)),
      world_(std::make_unique<World>()),
      logger_(named_logger(
          parent_channel && parent_channel->valid()
              ? fmt::format("Subprocess {} ServerManager", parent_channel->descriptor())
              : std::string("ServerManager"))),
      service_cursor_(transport_servers_.end()),
      start_time_(clock_.now()),
      last_slow_update_(start_time_) {
    is_subprocess_ = parent_channel && parent_channel->valid();
    if (is_subprocess_)
        config.no_banner = true;
    child_host_ = make_child_host();
    children_ = std::make_unique<ChildProcesses>(*child_host_, std::move(parent_channel));
    if (!config.no_banner)
        print_banner_once(*logger_);
    take_over(std::move(config));
    logger_->info("Config looks alright, setting up accordingly");
    setup();
}

ServerManager::~ServerManager() {
    // Nothing more goes to other processes: the records of the teardown
    // below describe this process going away, which they learn from the
    // closed channels. Then departing clients store their records and
    // schedule their expiry, and releasing games reaches the registries:
    // tear down in that order while everything is still in place.
    cluster_.reset();
    children_->close();
    clients_.clear();
    timers_ = TimerQueue();
    world_->shutdown();
}

void ServerManager::take_over(ServerManagerConfig config) {
    servers_config_ = std::move(config.servers);
    enable_ipv6_ = config.enable_ipv6;
    disconnect_clients_on_stop_ = config.disconnect_clients_on_stop;
    limits_ = config.limits;
    max_connections_ = config.max_connections;
    max_game_peers_ = take_over_max_game_peers(config.max_game_peers);
    tick_time_budget_ = take_over_tick_time_budget(config.tick_time_budget);
    auto regions = take_over_regions(config.regions);
    if (!regions.ok()) {
        logger_->critical("{}", regions.error);
        throw std::runtime_error(regions.error);
    }
    regions_ = std::move(regions.codes);
    if (!config.settings_database.empty()) {
        logger_->info("Using settings database!");
        settings_database_path_ = std::move(config.settings_database);
        try {
            settings_ = std::make_unique<SettingsManager>(settings_database_path_);
            if (settings_->read_only())
                probe_read_only_settings(*settings_);
        } catch (const std::exception& e) {
            const std::string text = fmt::format("Cannot use the settings database '{}': {}",
                                                 settings_database_path_, e.what());
            logger_->critical("{}", text);
            const auto* database = dynamic_cast<const DatabaseError*>(&e);
            throw DatabaseError(text, database != nullptr ? database->sqlite_code() : 0);
        }
    }
    http_config_ = std::move(config.http);
    // A child's parent speaks for it in the cluster.
    if (!is_subprocess_)
        cluster_config_ = std::move(config.cluster);
    game_server_choice_ = config.game_server_choice;
    auth_provider_timeout_ms_ = config.auth_provider_timeout_ms;
    auth_provider_ca_file_ = config.auth_provider_ca_file;
    auth_provider_max_pending_ = config.auth_provider_max_pending;
    http_client_ = std::make_unique<HttpClient>(http_loop_,
                                                HttpClientOptions{auth_provider_ca_file_});
    AuthProviderSettings providers;
    providers.timeout = std::chrono::milliseconds(auth_provider_timeout_ms_);
    providers.max_pending_per_app = static_cast<std::uint32_t>(auth_provider_max_pending_);
    auth_providers_ = std::make_unique<AuthProviders>(http_client_.get(), providers, *logger_);
}

void ServerManager::setup() {
    // A child without a master or game server lists, joins and checks no
    // games: it only counts their players.
    mirrors_games_ = !is_subprocess_ ||
                     std::any_of(servers_config_.begin(), servers_config_.end(),
                                 [](const ServerConfig& config) {
                                     return !config.served_elsewhere && !config.subprocess &&
                                            (config.type == ServerType::MasterServer ||
                                             config.type == ServerType::GameServer);
                                 });
    setup_http_server();
    const auto settings = transport_settings(clock_.transport_clock().steady_ms(), limits_);
    std::vector<std::pair<const ServerConfig*, ServerStart>> results;
    for (std::size_t i = 0; i < servers_config_.size(); ++i) {
        const auto& config = servers_config_[i];
        if (config.served_elsewhere)
            continue;
        if (config.subprocess) {
            children_->start(i);
            continue;
        }
        results.emplace_back(&config, setup_server(i, settings));
    }
    service_cursor_ = transport_servers_.begin();
    log_listening_summary(results);
    if (cluster_config_)
        setup_cluster(*cluster_config_);
}

ServerManager::ServerStart ServerManager::setup_server(std::size_t index,
                                                       const EnetPeerConfig& settings) {
    const auto& config = servers_config_[index];
    const auto type = server_type_name(config.type);
    logger_->info("Setting up {} on port {}", type, config.port);

    auto [entry, created] =
        transport_servers_.try_emplace(config.port, settings, clock_.transport_clock());
    EnetServer& transport = entry->second;
    transport.set_half_open_limits({static_cast<std::uint32_t>(limits_.half_open_per_port),
                                    static_cast<std::uint32_t>(limits_.half_open_per_address),
                                    static_cast<std::uint32_t>(limits_.half_open_per_prefix),
                                    tarko::enet::HalfOpenLimits{}.timeout_ms});
    transport.set_connect_callback([this, index](std::shared_ptr<tarko::enet::EnetPeer> peer) {
        create_client(index, std::move(peer));
    });
    const std::uint16_t port = config.port;
    transport.set_nat_punch_callback([this, port](tarko::enet::EnetEndpoint endpoint) {
        logger_->info("[STUN:{}] NAT punch complete  --> {} <-- ", port,
                      tarko::enet::endpoint_text(endpoint));
    });
    logger_->info("Starting {} on port {}", type, config.port);

    // A port listed twice shares the one transport server; binding it again
    // would close the socket the selector already watches.
    if (!created && transport.socket_fd() >= 0) {
        if (!config.stun_host.empty() && transport.stun_server().length == 0)
            start_stun(transport, config);
        return ServerStart::Listening;
    }
    if (!transport.bind(config.port, enable_ipv6_)) {
        logger_->error("Failed to bind {} to port {}!", type, config.port);
        return ServerStart::BindFailed;
    }
    if (!config.stun_host.empty())
        start_stun(transport, config);

    const auto fd = transport.socket_fd();
    const bool added =
        selector_.add(static_cast<std::uint64_t>(fd), [this, &transport, port](std::uint64_t) {
            // A datagram that trips a fault in the transport must not end the
            // whole process: the other clients and ports keep being served.
            try {
                transport.service_self();
            } catch (const std::exception& e) {
                logger_->warn("Uncaught exception on port {}: {}", port, describe(e));
            }
        });
    if (!added) {
        logger_->error("Failed to add new server to sock selector!");
        return ServerStart::NotWatched;
    }
    return ServerStart::Listening;
}

void ServerManager::start_stun(EnetServer& transport, const ServerConfig& config) {
    if (!transport.start_nat_punch(config.stun_host, enable_ipv6_, config.stun_port)) {
        logger_->error("[STUN:{}] Failed to start NAT punch via STUN server", config.port);
        return;
    }
    logger_->info("[STUN:{}] Starting NAT punch via STUN server: {}:{}", config.port,
                  config.stun_host, config.stun_port);
    stun_keepalive(transport, config.port);
}

void ServerManager::stun_keepalive(EnetServer& transport, std::uint16_t port) {
    if (!transport.stun_keepalive())
        logger_->warn("[STUN:{}] Failed to keep alive server STUN binding", port);
    schedule(kStunKeepaliveIntervalMs,
             [this, &transport, port] { stun_keepalive(transport, port); });
}

void ServerManager::log_listening_summary(
    const std::vector<std::pair<const ServerConfig*, ServerStart>>& results) {
    std::string texts[3];
    for (const auto& [config, start] : results) {
        auto& text = texts[static_cast<int>(start)];
        if (!text.empty())
            text += ", ";
        text += fmt::format("{} ({})", config->port, server_type_name(config->type));
    }
    const auto& listening = texts[static_cast<int>(ServerStart::Listening)];
    const auto& bind_failed = texts[static_cast<int>(ServerStart::BindFailed)];
    const auto& not_watched = texts[static_cast<int>(ServerStart::NotWatched)];
    std::string line =
        listening.empty() ? "Listening on no UDP port" : "Listening on UDP ports: " + listening;
    if (!bind_failed.empty())
        line += "; failed to bind: " + bind_failed;
    if (!not_watched.empty())
        line += "; bound but not read (selector refused): " + not_watched;
    logger_->info("{}", line);
}

void ServerManager::create_client(std::size_t config_index,
                                  std::shared_ptr<tarko::enet::EnetPeer> peer) {
    if (!client_factory_)
        return;
    if (auto handler = client_factory_(*this, servers_config_[config_index], std::move(peer)))
        add_handler(std::move(handler));
}

void ServerManager::run() {
    running_ = true;
    while (tick()) {
    }
    running_ = true;
}

bool ServerManager::tick() {
    running_ = true;

    const TimePoint t0 = clock_.now();
    clock_.wait(selector_, wait_timeout_ms());
    const TimePoint t1 = clock_.now();
    idle_time_.append(t1, whole_microseconds(t1 - t0));
    idle_total_us_ += static_cast<std::uint64_t>(std::max(whole_microseconds(t1 - t0), 0));

    const TimePoint t2 = clock_.now();
    children_->read_parent();
    bool slow_update = false;
    if (const TimePoint now = clock_.now(); now - last_slow_update_ >= kSlowUpdateInterval) {
        last_slow_update_ = now;
        slow_update = true;
    }
    service_transport_servers();
    if (slow_update)
        slow_update_handlers();
    run_due_timer();
    http_client_->service();
    children_->service();
    if (cluster_)
        cluster_service();
    if (is_subprocess_ && !children_->parent_valid()) {
        // Nobody is left to answer them.
        claims_.refuse_waiting();
        running_ = false;
        logger_->info("Parent has closed the IPC connection. Stopping...");
    }
    if (http_server_)
        http_server_->service();

    const TimePoint t3 = clock_.now();
    busy_time_.append(t3, whole_microseconds(t3 - t2));
    busy_total_us_ += static_cast<std::uint64_t>(std::max(whole_microseconds(t3 - t2), 0));
    return running_;
}

// Work left by the last tick (a pass cut short by the budget, a peer at its
// delivery bound, messages queued by timers or slow updates) must not wait for
// the next datagram, and a due timer or retransmission must not wait out the
// whole time-out.
std::uint32_t ServerManager::wait_timeout_ms() {
    std::int64_t timeout = kWaitTimeoutMs;
    for (auto& [port, transport] : transport_servers_) {
        if (const auto due = transport.next_service_in_ms())
            timeout = std::min<std::int64_t>(timeout, *due);
    }
    if (const auto due = http_client_->next_due_in_ms())
        timeout = std::min(timeout, *due);
    // A task runs once its due time lies before the elapsed milliseconds.
    if (const auto due = timers_.next_due())
        timeout = std::min(timeout, *due + 1 - elapsed_ms());
    return static_cast<std::uint32_t>(std::max<std::int64_t>(timeout, 0));
}

void ServerManager::service_transport_servers() {
    std::uint32_t budget = tick_time_budget_;
    std::size_t remaining = transport_servers_.size();
    while (remaining != 0 && budget != 0) {
        if (service_cursor_ == transport_servers_.end())
            service_cursor_ = transport_servers_.begin();
        auto& [port, transport] = *service_cursor_;
        try {
            if (!transport.service(budget))
                logger_->warn("Queueing UDP datagrams on port {}!", port);
        } catch (const std::exception& e) {
            logger_->warn("Uncaught exception on port {}: {}", port, describe(e));
        }
        ++service_cursor_;
        --remaining;
    }
    if (remaining > 0)
        logger_->warn("Tick time budget exhausted! {} servers deferred to next tick.", remaining);
}

void ServerManager::slow_update_handlers() {
    // By index: a slow update may append handlers (never remove: removal is
    // always a scheduled task).
    const auto& handlers = clients_.handlers();
    for (std::size_t i = 0; i < handlers.size(); ++i) {
        ClientHandler& handler = *handlers[i];
        try {
            handler.slow_update();
        } catch (const std::exception& e) {
            logger_->warn("Disconnecting due to uncaught exception in slow update: {}",
                          describe(e));
            handler.disconnect_peer();
        }
    }
}

void ServerManager::run_due_timer() {
    // One task per tick; when more are due, the next wait is zero (see
    // wait_timeout_ms), so a crowd of departures drains at the loop's speed
    // instead of eight tasks a second.
    if (Task task = timers_.pop_due(elapsed_ms())) {
        // A failing task is a fault of that task alone; the loop, and with it
        // every connected client, goes on.
        try {
            task();
        } catch (const std::exception& e) {
            logger_->error("Uncaught exception in timer task: {}", describe(e));
        }
    }
}

std::int64_t ServerManager::elapsed_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_time_)
        .count();
}

void ServerManager::schedule(std::int64_t delay_ms, Task task) {
    timers_.push(delay_ms + elapsed_ms(), std::move(task));
}

std::string ServerManager::server_address(ServerType type, std::uint8_t transport_protocol) const {
    std::vector<const ServerConfig*> candidates;
    for (const auto& config : servers_config_) {
        if (config.type == type && !config.external_address.empty())
            candidates.push_back(&config);
    }
    if (candidates.empty()) {
        throw std::runtime_error(
            fmt::format("No server configuration found for {}", server_type_name(type)));
    }
    // A server of a node taken as gone is not handed out while another one
    // is there; when none is, any address beats refusing the client.
    std::vector<const ServerConfig*> alive;
    for (const auto* config : candidates) {
        if (server_alive(*config))
            alive.push_back(config);
    }
    const auto& choices = alive.empty() ? candidates : alive;
    const std::string* chosen = nullptr;
    if (type == ServerType::GameServer && game_server_choice_ == GameServerChoice::LeastLoaded) {
        std::vector<const ServerConfig*> least;
        std::uint32_t fewest = 0;
        for (const auto* config : choices) {
            const std::uint32_t players = players_at(config->external_address);
            if (least.empty() || players < fewest) {
                least.clear();
                fewest = players;
            }
            if (players == fewest)
                least.push_back(config);
        }
        std::uniform_int_distribution<std::size_t> pick(0, least.size() - 1);
        chosen = &least[pick(address_random())]->external_address;
    } else {
        std::uniform_int_distribution<std::size_t> pick(0, choices.size() - 1);
        chosen = &choices[pick(address_random())]->external_address;
    }
    const std::string& address = *chosen;
    if (transport_protocol == 0)
        return address;
    const auto same_server =
        std::find_if(candidates.begin(), candidates.end(),
                     [&](const ServerConfig* c) { return c->external_address == address; });
    for (const auto& proxy : (*same_server)->proxies) {
        if (static_cast<std::uint8_t>(proxy.protocol) == transport_protocol)
            return proxy.address;
    }
    return address;
}

std::string_view ServerManager::static_address(std::string_view address) const {
    for (const auto& config : servers_config_) {
        if (config.external_address == address)
            return config.external_address;
    }
    for (const auto& config : servers_config_) {
        for (const auto& proxy : config.proxies) {
            if (proxy.address == address)
                return proxy.address;
        }
    }
    logger_->error("Failed to resolve endpoint address into static string: {}", address);
    return {};
}

EnetServer* ServerManager::transport_server(std::uint16_t port) {
    auto it = transport_servers_.find(port);
    return it != transport_servers_.end() ? &it->second : nullptr;
}

std::optional<std::uint16_t> ServerManager::next_service_port() const {
    if (transport_servers_.empty())
        return std::nullopt;
    auto cursor = decltype(transport_servers_)::const_iterator(service_cursor_);
    if (cursor == transport_servers_.end())
        cursor = transport_servers_.begin();
    return cursor->first;
}

std::vector<std::uint16_t> ServerManager::listening_ports() const {
    std::vector<std::uint16_t> ports;
    for (const auto& [port, transport] : transport_servers_) {
        if (transport.socket_fd() >= 0)
            ports.push_back(port);
    }
    return ports;
}

}  // namespace server
