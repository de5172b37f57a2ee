#pragma once
// One application (id and version) of the process's world: its settings,
// its lobbies and its games. Shared by the clients authenticated for it and
// by its lobbies; it leaves the manager's registry when the last one lets go.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/settings_records.hpp"

namespace server {

class Game;
class Lobby;
class ServerContext;

// The settings of an application when no settings database is configured.
AppSettings default_app_settings();

class App : public std::enable_shared_from_this<App> {
public:
    struct LobbyEntry {
        std::string name;
        std::uint8_t type = 0;
        std::weak_ptr<Lobby> lobby;
    };

    // The live App of (app_id, app_version), or a new one. Null when the
    // settings database does not serve the id, or cannot be read (then the
    // failure is logged).
    static std::shared_ptr<App> get(ServerContext& manager, std::string_view app_id,
                                    std::string_view app_version);

    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    // The live lobby (name, type), or a new one.
    std::shared_ptr<Lobby> get_lobby(std::string_view name, std::uint8_t type);

    // Stored persistent records of this App plus the players of its games,
    // wherever they are hosted (this process's actors, the counts other
    // processes report).
    std::size_t peer_count() const;
    // Entries in the game lists of the live lobbies.
    std::size_t game_count() const;

    // The server manager whose world holds the registry of applications.
    ServerContext& server_manager;
    std::string app_id;
    std::string app_version;
    AppSettings settings;
    // Ordered by name (byte-wise), then type.
    std::vector<LobbyEntry> lobbies;
    // Every game of the application by id, across its lobbies.
    std::unordered_map<std::string, std::weak_ptr<Game>> games;

private:
    App(ServerContext& manager, std::string_view id, std::string_view version);
};

}  // namespace server
