#pragma once
// What an SQL lobby's query database reads from the game world: the games of
// one lobby and a few of their properties. The lobby and game classes
// implement these views; the database never changes anything through them.

#include <cstddef>
#include <memory>
#include <string_view>

#include "ser/value.hpp"

namespace server {

// One game as the lobby's query table sees it.
class LobbyGameView {
public:
    virtual ~LobbyGameView() = default;

    virtual std::string_view game_id() const = 0;
    // The game's custom property stored under `key`, or nullptr when absent.
    // The pointer is valid until the game's properties change.
    virtual const tarko::ser::Value* find_property(const tarko::ser::Value& key) const = 0;
};

// Receives the live games of a lobby one by one during a scan. Taking the
// shared reference keeps that game alive for as long as the visitor holds it.
class LobbyGameVisitor {
public:
    virtual void visit(std::shared_ptr<const LobbyGameView>&& game) = 0;

protected:
    ~LobbyGameVisitor() = default;
};

// The games of one lobby. Called only on the thread that owns the lobby, and
// never re-entered from inside a visit.
class LobbyGameSource {
public:
    virtual ~LobbyGameSource() = default;

    // Entries in the lobby's game list, including entries whose game is gone.
    virtual std::size_t game_entry_count() const = 0;
    // Calls `visitor` for every live game of the lobby, in list order.
    virtual void for_each_live_game(LobbyGameVisitor& visitor) const = 0;
    // The game with this id when it is live and belongs to this lobby, else
    // null. Looks the id up directly instead of walking the list.
    virtual std::shared_ptr<const LobbyGameView> find_live_game(std::string_view game_id) const = 0;
};

}  // namespace server
