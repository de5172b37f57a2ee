// The server manager as a node of a cluster: it hosts the ClusterNode, gives
// it the loop's selector and timers, applies other nodes' records as records
// of a child, and tells it what this process hosts.

#include <unistd.h>

#include <limits.h>

#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "cluster/cluster_node.hpp"
#include "server/world/game_key.hpp"
#include "runtime/server_manager.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/game_mirror.hpp"
#include "server/world/lobby.hpp"
#include "server/world/persistent_store.hpp"

namespace server {
namespace {

std::string default_node_name() {
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0')
        return fmt::format("node-{}", ::getpid());
    return fmt::format("{}-{}", host, ::getpid());
}

std::string key_of(const Game& game) {
    return game_key(game.lobby->app->app_id, game.lobby->app->app_version,
                             game.lobby->name, game.lobby->type, game.id);
}

// Calls `visit` for every live game of the world.
template <class Visit>
void for_each_game(World& world, Visit&& visit) {
    for (const auto& [key, weak_app] : world.apps) {
        const auto app = weak_app.lock();
        if (!app)
            continue;
        for (const auto& [id, weak_game] : app->games) {
            if (const auto game = weak_game.lock())
                visit(*game);
        }
    }
}

}  // namespace

class ServerManager::ClusterHostAdapter final : public cluster::ClusterHost {
public:
    explicit ClusterHostAdapter(ServerManager& manager) : manager_(manager) {}

    std::int64_t elapsed_ms() override { return manager_.elapsed_ms(); }
    void schedule(std::int64_t delay_ms, std::function<void()> task) override {
        manager_.schedule(delay_ms, std::move(task));
    }
    bool watch(int fd, std::function<void()> on_readable) override {
        return manager_.selector_.add(
            static_cast<std::uint64_t>(fd),
            [callback = std::move(on_readable)](std::uint64_t) { callback(); });
    }
    void unwatch(int fd) override { manager_.selector_.remove(static_cast<std::uint64_t>(fd)); }
    void apply_record(Origin origin, const tarko::ser::EventMessage& record) override {
        manager_.apply_node_record(origin, record);
    }
    std::vector<tarko::ser::EventMessage> state_records() override {
        std::vector<tarko::ser::EventMessage> records;
        World& world = manager_.world();
        const auto others = other_nodes_games();
        // A game a master made for a server that has not opened it yet
        // stays here: its server reports it once it is played, and a node
        // serving that address would otherwise hold it as another node's
        // game and turn the invited clients away.
        for_each_game(world, [&](const Game& game) {
            if (!others.contains(&game) && game.exists)
                records.push_back(game.update_record());
        });
        for (const auto& stored : world.stored_peers) {
            if (!manager_.cluster_->is_node_origin(stored.origin))
                records.push_back(persistent_transfer_message(*stored.record));
        }
        return records;
    }
    cluster::Heartbeat heartbeat() override {
        cluster::Heartbeat heartbeat;
        for (const auto& config : manager_.servers_config_) {
            if (config.served_elsewhere || config.external_address.empty())
                continue;
            const std::uint32_t players = manager_.players_at(config.external_address);
            heartbeat.servers.push_back({config.external_address, config.port, players});
        }
        const auto others = other_nodes_games();
        for_each_game(manager_.world(), [&](const Game& game) {
            if (others.contains(&game))
                return;
            heartbeat.players += static_cast<std::uint32_t>(game.player_count());
            ++heartbeat.games;
        });
        return heartbeat;
    }
    std::size_t drop_games_of(Origin origin,
                              const std::function<bool(std::string_view)>& keep) override {
        if (!keep)
            return drop_mirrored_games_from(manager_, origin);
        return drop_mirrored_games_from(manager_, origin,
                                        [&keep](const Game& game) { return keep(key_of(game)); });
    }
    spdlog::logger& logger() override { return *manager_.logger_; }

private:
    // The games that other nodes host: mirrored from them and not played
    // here (a game created by another node's master server and opened on
    // this node's game server is this node's).
    std::unordered_set<const Game*> other_nodes_games() const {
        std::unordered_set<const Game*> games;
        for (const auto& held : manager_.world().mirrored_games) {
            if (manager_.cluster_->is_node_origin(held.origin) && held.game->actors.empty())
                games.insert(held.game.get());
        }
        return games;
    }

    ServerManager& manager_;
};

void ServerManager::setup_cluster(ClusterConfig config) {
    if (config.node.empty())
        config.node = default_node_name();
    cluster_host_ = std::make_unique<ClusterHostAdapter>(*this);
    cluster_ = std::make_unique<cluster::ClusterNode>(*cluster_host_, std::move(config));
    cluster_->start();
}

void ServerManager::apply_node_record(Origin origin, const tarko::ser::EventMessage& event) {
    if (event.code == kGameUpdateKind || event.code == kGameRemovedKind) {
        // A game at an address this node does not know could be neither
        // listed usefully nor found again by its next update.
        const auto* address =
            event.parameters.find_parameter(param::kAddress).get_if<std::string>();
        if (address == nullptr || !knows_address(*address)) {
            const std::string text = address ? *address : std::string("(none)");
            if (unknown_node_addresses_.insert(text).second)
                logger_->warn(
                    "Ignoring games of another node at {}: no server entry has that address "
                    "(list it with remote: true)",
                    text);
            return;
        }
    }
    apply_mirror_record(origin, event);
}

std::int64_t ServerManager::token_record_patience_ms() const {
    // A record handed to another process (through Redis a hop more) may
    // arrive after its client does.
    const bool others = cluster_ || is_subprocess_ || children_->has_children();
    return others ? kTokenRecordPatienceMs : 0;
}

void ServerManager::cluster_service() {
    cluster_->service();
}

bool ServerManager::knows_address(std::string_view address) const {
    for (const auto& config : servers_config_) {
        if (config.external_address == address)
            return true;
        for (const auto& proxy : config.proxies) {
            if (proxy.address == address)
                return true;
        }
    }
    return false;
}

bool ServerManager::server_alive(const ServerConfig& config) const {
    if (!config.remote || !cluster_)
        return true;
    return cluster_->address_alive(config.external_address);
}

std::uint32_t ServerManager::players_at(std::string_view address) const {
    // A live node's own count of a remote server; else the games this
    // process knows at that address (its own, its children's).
    if (cluster_) {
        if (const auto reported = cluster_->address_players(address))
            return *reported;
    }
    std::uint32_t players = 0;
    for_each_game(*world_, [&](const Game& game) {
        if (game.address == address)
            players += static_cast<std::uint32_t>(game.player_count());
    });
    return players;
}

}  // namespace server
