/*
 * Creates games for one lobby and reports changes to its listeners. A game is registered in two
 * places, the application's map by id and this lobby's list in creation order, and both hold weak
 * references, so the caller of create_game must keep the returned pointer or the game ends. The
 * SQL database reads the lobby back through the visitor and lookup methods at the end.
 */
#include "server/world/lobby.hpp"

#include <algorithm>

#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "storage/sql_lobby_database.hpp"

namespace server {

Lobby::Lobby(std::shared_ptr<App> owner, std::string lobby_name, std::uint8_t lobby_type)
    : app(std::move(owner)), name(std::move(lobby_name)), type(lobby_type) {
    // Only a reference to the lobby is handed over: shared_from_this does not work until
    // construction has finished.
    if (type == kSqlLobbyType)
        sql_database_ = std::make_unique<SqlLobbyDatabase>(*this);
}

Lobby::~Lobby() {
    auto& entries = app->lobbies;
    // By now this lobby's own weak entry has expired. The expired() test spares a live lobby
    // registered under the same name and type in the meantime.
    std::erase_if(entries, [&](const App::LobbyEntry& entry) {
        return entry.name == name && entry.type == type && entry.lobby.expired();
    });
}

CreateGameResult Lobby::create_game(std::string_view game_id, std::string_view address,
                                    bool allow_existing) {
    if (game_id.empty())
        return {nullptr, return_code::kGameDoesNotExist, "Game id can't be empty"};

    auto& games_of_app = app->games;
    if (const auto it = games_of_app.find(std::string(game_id)); it != games_of_app.end()) {
        // An entry whose game is gone (it is being deleted right now) counts
        // as free: answering "no game and no error" would leave the caller
        // without either.
        if (auto existing = it->second.lock()) {
            if (allow_existing)
                return {std::move(existing), 0, {}};
            return {nullptr, return_code::kGameIdExists, "Game id already exists"};
        }
    }
    // Checked after the id lookup, so a full application can still return an existing game. A
    // limit of 0 means unlimited; with a limit of 2, the second game is created and the third
    // refused.
    if (const auto limit = app->settings.max_game_count; limit != 0 && app->game_count() >= limit)
        return {nullptr, return_code::kGameCountLimitReached, "Game count limit reached!"};

    const std::string_view resolved = app->server_manager.static_address(address);
    auto game = std::make_shared<Game>(shared_from_this(), std::string(game_id), resolved);
    // Assignment also replaces an expired entry under this id, which an insert would leave in
    // place.
    games_of_app[game->id] = game;
    games.push_back(game);
    // Comes after both registrations, so a listener that looks the game up already finds it.
    notify_game_changed(game);
    return {std::move(game), 0, {}};
}

std::shared_ptr<LobbyListener> Lobby::add_listener(LobbyListener listener) {
    auto handle = std::make_shared<LobbyListener>(std::move(listener));
    listeners.push_back(handle);
    return handle;
}

void Lobby::remove_listener(const std::shared_ptr<LobbyListener>& listener) {
    std::erase(listeners, listener);
}

void Lobby::notify_game_changed(const std::shared_ptr<Game>& game) {
    // The copy shares ownership of the handles, so a listener that removes itself stays alive
    // until its callback returns. One removed during the round is still called in that round; one
    // added waits for the next.
    const auto snapshot = listeners;
    for (const auto& listener : snapshot) {
        if (listener->game_changed)
            listener->game_changed(game);
    }
}

void Lobby::notify_game_removed(Game& game) {
    const auto snapshot = listeners;
    for (const auto& listener : snapshot) {
        if (listener->game_removed)
            listener->game_removed(game);
    }
}

tarko::ser::Result<std::vector<std::string>> Lobby::sql_query(std::string_view filter) {
    if (!sql_database_)
        return tarko::ser::Error(tarko::ser::ErrorCode::Invalid, "Lobby must be SQL lobby type");
    return sql_database_->sql_query(filter);
}

void Lobby::for_each_live_game(LobbyGameVisitor& visitor) const {
    // By index and re-reading the size: should a visit ever let the last
    // reference to a game go, its destructor shrinks `games` under us.
    for (std::size_t i = 0; i < games.size(); ++i) {
        // Expired entries are skipped, so there can be fewer visits than game_entry_count()
        // reports.
        if (auto game = games[i].lock())
            visitor.visit(std::move(game));
    }
}

std::shared_ptr<const LobbyGameView> Lobby::find_live_game(std::string_view game_id) const {
    const auto& games_of_app = app->games;
    const auto it = games_of_app.find(std::string(game_id));
    if (it == games_of_app.end())
        return nullptr;
    auto game = it->second.lock();
    // The map covers the whole application, so the id may belong to a game in another lobby; that
    // counts as not found here.
    if (!game || game->lobby.get() != this)
        return nullptr;
    return game;
}

}  // namespace server
