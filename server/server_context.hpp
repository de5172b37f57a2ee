#pragma once
// What the client handlers and the world use of the process that hosts them:
// its clock and timer queue, the IPC mirror, the configuration and the
// settings database, the server address lookups, the world and the registry
// of connected clients. The server manager implements it; tests may host the
// roles in a manager of their own.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "config/config.hpp"
#include "ser/message.hpp"

namespace server {

class AuthProviders;
class ClientRegistry;
class SettingsManager;
class World;

class ServerContext {
public:
    using Task = std::function<void()>;

    virtual ~ServerContext() = default;

    // Milliseconds since the host started, on its loop clock.
    virtual std::int64_t elapsed_ms() = 0;
    // Runs `task` in a later tick, once `delay_ms` milliseconds have passed.
    // The task may schedule further tasks; the context outlives every task.
    virtual void schedule(std::int64_t delay_ms, Task task) = 0;

    // Hands an IPC mirror record (game update, game removed, persistent
    // record transfer) to the parent channel and/or the child channels. A
    // process without channels drops it.
    virtual void broadcast(const tarko::ser::EventMessage& message, bool to_parent,
                           bool to_children) = 0;
    // Hands a record on to every other process except the one of `from`
    // (a child, the parent or a cluster node; kLocalOrigin: to all).
    virtual void forward(const tarko::ser::EventMessage& message, std::uint32_t from) {
        (void)from;
        broadcast(message, true, true);
    }
    // Whether this process keeps copies of the games other processes host.
    // One without a master or game server (a name server in a child) only
    // counts their players.
    virtual bool mirrors_games() const { return true; }

    // The configuration as taken over.
    virtual const std::vector<ServerConfig>& servers_config() const = 0;
    virtual const std::vector<std::string>& regions() const = 0;
    virtual std::int32_t max_connections() const = 0;
    virtual std::uint8_t max_game_peers() const = 0;
    // The settings database; null when the configuration names none.
    virtual SettingsManager* settings() = 0;
    // The checks of authentication providers (signed tokens, the games'
    // backends); lives as long as the context.
    virtual AuthProviders& auth_providers() = 0;

    // The public address of one configured server of `type`, picked at
    // random; for a transport protocol other than 0 (UDP) the address of its
    // proxy for that protocol when it has one. Throws std::runtime_error
    // "No server configuration found for <type>" when no server of that type
    // has an external address.
    virtual std::string server_address(ServerType type, std::uint8_t transport_protocol) const = 0;
    // The configured external or proxy address equal to `address`, as a view
    // that lives as long as the context; empty (and an error logged) when
    // nothing matches.
    virtual std::string_view static_address(std::string_view address) const = 0;

    // How long a token presentation waits for the record of a token this
    // process does not hold yet: records of other processes travel while
    // their clients do, and a client may arrive first. 0: refuse at once.
    virtual std::int64_t token_record_patience_ms() const { return 0; }
    // Claims `token`, whose record this process just took from its store:
    // `done(true)` for the first claim of it in the whole deployment,
    // `done(false)` for every later one and whenever that cannot be told.
    // Alone, a process answers at once (taking the record was the claim);
    // with other processes the answer may come in a later tick.
    virtual void claim_token(const std::string& token, std::function<void(bool)> done) {
        (void)token;
        done(true);
    }

    // Key exchanges from one client address across its connections: a burst
    // (players behind one address connecting together, each to three
    // servers), then a rate a second; a rate of 0: no bound per address.
    virtual std::uint32_t key_exchanges_per_address() const {
        return static_cast<std::uint32_t>(LimitsConfig{}.key_exchanges_per_address);
    }
    virtual std::uint32_t key_exchange_burst_per_address() const {
        return static_cast<std::uint32_t>(LimitsConfig{}.key_exchange_burst_per_address);
    }

    // The bounds of what an inactive actor keeps of the events it misses.
    virtual std::size_t missed_events_limit() const { return 1000; }
    virtual std::size_t missed_bytes_limit() const { return std::size_t{1} << 20; }

    // Applications and stored client records of this process.
    virtual World& world() = 0;
    // The connected clients of this process, by role.
    virtual ClientRegistry& clients() = 0;
    // The process's own logger ("ServerManager").
    virtual spdlog::logger& logger() = 0;
};

}  // namespace server
