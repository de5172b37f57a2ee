#pragma once
// The in-memory world of one process, held by the server manager: the
// registry of applications and the store of persistent records that wait for
// their client to come back on another connection.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/world/address_rate.hpp"
#include "server/world/peer_persistent.hpp"

namespace server {

class App;
class Game;

struct AppKey {
    std::string app_id;
    std::string app_version;
    bool operator==(const AppKey&) const = default;
};

struct AppKeyHash {
    std::size_t operator()(const AppKey& key) const noexcept {
        const std::size_t a = std::hash<std::string>{}(key.app_id);
        const std::size_t b = std::hash<std::string>{}(key.app_version);
        return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// Where a stored record or a mirrored game came from: this process, or the
// channel of another process (a number the server manager gives each channel),
// so that everything another process reported can be forgotten when it dies.
using Origin = std::uint32_t;
inline constexpr Origin kLocalOrigin = 0;

// Running totals for the operator's metrics, counted where the events happen.
struct ServiceCounters {
    // Event messages queued for actors by raised events.
    std::uint64_t events_relayed = 0;
    // Key exchanges answered (encryption established).
    std::uint64_t key_exchanges = 0;
    // Authentication requests answered with a refusal.
    std::uint64_t refused_authentications = 0;
    // Key exchanges refused for coming too often from one connection or
    // one address.
    std::uint64_t refused_key_exchanges = 0;
    // Connections dropped for sending no Init in time.
    std::uint64_t connections_without_init = 0;
    // Players whose actors were kept while they were away, came back on
    // their own or through another connection, or whose time ran out; and
    // the events they missed that did not fit their backlog.
    std::uint64_t actors_made_inactive = 0;
    std::uint64_t rejoins = 0;
    std::uint64_t takeovers = 0;
    std::uint64_t inactive_expiries = 0;
    std::uint64_t backlog_drops = 0;
};

// A record in the store. `serial` tells this storing apart from an earlier
// storing of the same record, so that the earlier one's expiry task leaves it
// alone.
struct StoredPeer {
    std::unique_ptr<PeerPersistent> record;
    std::uint64_t serial = 0;
    Origin origin = kLocalOrigin;
};

// A game that another process hosts and reports over IPC.
struct MirroredGame {
    std::shared_ptr<Game> game;
    Origin origin = kLocalOrigin;
};

// The players of the games other processes host, kept by a process that
// holds no copies of those games (a name server in a child) for the limits of
// its applications.
class RemotePlayerTally {
public:
    // The game `game_key` of `app`, reported by `origin`, has `players` now.
    void report(const std::string& game_key, const AppKey& app, Origin origin,
                std::uint32_t players);
    void remove(const std::string& game_key);
    // Forgets what `origin` reported; how many games that was.
    std::size_t drop_origin(Origin origin);
    std::uint64_t players_of(const AppKey& app) const;

private:
    struct Entry {
        AppKey app;
        Origin origin = kLocalOrigin;
        std::uint32_t players = 0;
    };
    void subtract(const Entry& entry);

    std::unordered_map<std::string, Entry> games_;
    std::unordered_map<AppKey, std::uint64_t, AppKeyHash> per_app_;
};

class World {
public:
    World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;
    ~World();

    // Drops every stored record and mirrored game while the registries are
    // still intact; the manager calls it first on its way out.
    void shutdown();

    std::unordered_map<AppKey, std::weak_ptr<App>, AppKeyHash> apps;
    // In storing order.
    std::vector<StoredPeer> stored_peers;
    std::uint64_t next_store_serial = 1;
    // Games that other processes reported, kept alive for the mirror; in
    // creation order.
    std::vector<MirroredGame> mirrored_games;
    RemotePlayerTally remote_players;
    // Games kept alive by the seats of inactive actors, whose players hold no
    // reference while they are away.
    std::unordered_map<const Game*, std::shared_ptr<Game>> held_games;
    std::uint64_t inactive_stays = 0;
    ServiceCounters counters;
    // Key exchanges per client address in the current second.
    AddressRate key_exchanges_by_address;
};

}  // namespace server
