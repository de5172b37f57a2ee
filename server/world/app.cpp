#include "server/world/app.hpp"

#include <algorithm>
#include <exception>

#include "server/server_context.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"
#include "server/world/world.hpp"
#include "storage/settings_manager.hpp"

namespace server {

AppSettings default_app_settings() {
    AppSettings settings;
    settings.auth_mode = 0;
    settings.custom_anonymous_uid_mode = 0;
    settings.anonymous_uid_prefix.clear();
    settings.max_peers = 0;
    settings.max_peers_per_game = 0;
    settings.max_game_count = 0;
    settings.allow_find_friends = true;
    settings.allow_change_master = true;
    return settings;
}

App::App(ServerContext& manager, std::string_view id, std::string_view version)
    : server_manager(manager), app_id(id), app_version(version), settings(default_app_settings()) {}

// Runs before the members are destroyed, so the id and version still form the key. The entry goes
// only if it has expired: a live App registered under the same key keeps it, and a refused one
// that was never registered finds nothing.
App::~App() {
    auto& apps = server_manager.world().apps;
    const auto it = apps.find(AppKey{app_id, app_version});
    if (it != apps.end() && it->second.expired())
        apps.erase(it);
}

std::shared_ptr<App> App::get(ServerContext& manager, std::string_view app_id,
                              std::string_view app_version) {
    auto& apps = manager.world().apps;
    AppKey key{std::string(app_id), std::string(app_version)};
    if (const auto it = apps.find(key); it != apps.end()) {
        if (auto live = it->second.lock())
            return live;
        apps.erase(it);
    }

    // The constructor is private, so std::make_shared could not call it.
    std::shared_ptr<App> app(new App(manager, app_id, app_version));
    if (SettingsManager* database = manager.settings()) {
        // A database that cannot answer (locked, or read-only and never
        // migrated) refuses the application instead of failing the client's
        // connection.
        try {
            auto row = database->get_app_settings(app_id);
            if (!row)
                return nullptr;
            app->settings = std::move(*row);
        } catch (const std::exception& e) {
            manager.logger().error("Failed to read the settings of app {}: {}", app_id, e.what());
            return nullptr;
        }
    }
    // Caps the per-game limit, where 0 stands for no limit of its own. With a server limit of 20,
    // 0 and 50 both become 20 while 10 stays; a server limit of 0 changes nothing.
    if (const std::uint32_t limit = manager.max_game_peers(); limit != 0) {
        auto& per_game = app->settings.max_peers_per_game;
        if (per_game == 0 || per_game > limit)
            per_game = limit;
    }
    // Registered last, so that a refused application leaves no entry behind.
    apps[std::move(key)] = app;
    return app;
}

std::shared_ptr<Lobby> App::get_lobby(std::string_view name, std::uint8_t type) {
    // The 0 is a dummy, since the comparison uses the captured name and type. ("a", 1) sorts
    // before ("a", 2), and both before ("b", 0).
    auto it =
        std::lower_bound(lobbies.begin(), lobbies.end(), 0, [&](const LobbyEntry& entry, int) {
            return std::string_view(entry.name) < name ||
                   (std::string_view(entry.name) == name && entry.type < type);
        });
    const bool found = it != lobbies.end() && it->name == name && it->type == type;
    if (found) {
        if (auto live = it->lobby.lock())
            return live;
    }
    auto lobby = std::make_shared<Lobby>(shared_from_this(), std::string(name), type);
    if (found) {
        it->lobby = lobby;
    } else {
        // The lower bound is the insertion point that keeps the list sorted, which the binary
        // search relies on.
        lobbies.insert(it, LobbyEntry{std::string(name), type, lobby});
    }
    return lobby;
}

std::size_t App::peer_count() const {
    const World& world = server_manager.world();
    std::size_t count = 0;
    for (const auto& stored : world.stored_peers) {
        if (stored.record->app.get() == this)
            ++count;
    }
    // The players of every game this process knows, wherever it is hosted:
    // a limit counted per process would not limit.
    for (const auto& entry : lobbies) {
        const auto lobby = entry.lobby.lock();
        if (!lobby)
            continue;
        for (const auto& weak_game : lobby->games) {
            if (const auto game = weak_game.lock())
                count += game->player_count();
        }
    }
    count += world.remote_players.players_of(AppKey{app_id, app_version});
    return count;
}

// Counts list entries without locking the games, unlike peer_count, which skips expired ones.
std::size_t App::game_count() const {
    std::size_t count = 0;
    for (const auto& entry : lobbies) {
        if (const auto lobby = entry.lobby.lock())
            count += lobby->games.size();
    }
    return count;
}

}  // namespace server
