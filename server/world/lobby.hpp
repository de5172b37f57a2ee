#pragma once
// A lobby of an application: its games in creation order and the
// master-server clients listening for changes to them. An SQL lobby (type 2)
// also owns the query database through which clients filter its games.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ser/result.hpp"
#include "server/protocol/wire_codes.hpp"
#include "storage/lobby_games.hpp"

namespace server {

class App;
class Game;
class SqlLobbyDatabase;

struct LobbyListener {
    // A game was added, or a listed property of it changed.
    std::function<void(const std::shared_ptr<Game>&)> game_changed;
    // A game left the listing (hidden or deleted). May run from the game's
    // destructor: the game must not be retained.
    std::function<void(Game&)> game_removed;
};

// A created game, or why it could not be created.
struct CreateGameResult {
    std::shared_ptr<Game> game;
    std::int16_t return_code = 0;
    std::string message;

    bool ok() const { return return_code == 0; }
};

class Lobby : public LobbyGameSource, public std::enable_shared_from_this<Lobby> {
public:
    // An SQL lobby opens its query database here; a failure throws
    // SqlLobbyError with the failing step's text.
    Lobby(std::shared_ptr<App> owner, std::string lobby_name, std::uint8_t lobby_type);
    Lobby(const Lobby&) = delete;
    Lobby& operator=(const Lobby&) = delete;
    ~Lobby() override;

    // The game `game_id` with its public address `address`. An existing id
    // is returned with `allow_existing`, refused (32766) without it; an empty
    // id is refused (32758), and so is a new game above the application's
    // game count limit (32762).
    CreateGameResult create_game(std::string_view game_id, std::string_view address,
                                 bool allow_existing);

    // The returned handle keeps the registration; remove_listener ends it.
    std::shared_ptr<LobbyListener> add_listener(LobbyListener listener);
    void remove_listener(const std::shared_ptr<LobbyListener>& listener);

    // Calls every listener registered at the time of the call; a listener may
    // add or remove listeners meanwhile.
    void notify_game_changed(const std::shared_ptr<Game>& game);
    void notify_game_removed(Game& game);

    bool is_sql_lobby() const { return sql_database_ != nullptr; }
    // The ids of the games matching the client's `filter` (at most 100), or
    // the error text for the client. Only for an SQL lobby.
    tarko::ser::Result<std::vector<std::string>> sql_query(std::string_view filter);

    // The query database's view of `games`.
    std::size_t game_entry_count() const override { return games.size(); }
    void for_each_live_game(LobbyGameVisitor& visitor) const override;
    std::shared_ptr<const LobbyGameView> find_live_game(std::string_view game_id) const override;

    std::shared_ptr<App> app;
    std::string name;
    std::uint8_t type = 0;
    // In creation order; entries of deleted games are removed by the game.
    std::vector<std::weak_ptr<Game>> games;
    std::vector<std::shared_ptr<LobbyListener>> listeners;

private:
    // Last member: it reads `games` through this lobby until it is closed.
    std::unique_ptr<SqlLobbyDatabase> sql_database_;
};

}  // namespace server
