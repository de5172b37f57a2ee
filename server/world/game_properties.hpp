#pragma once
// The well-known game property keys in one table: for each byte key, the
// game field that holds its value, how it is read and written, and where it
// shows. Reading a property, the full and the lobby property tables,
// matchmaking, a client's property change and the mirror of a game in
// another process all go through this table.

#include <cstdint>
#include <span>
#include <string_view>

#include "ser/value.hpp"

namespace server {

class Game;

struct WellKnownProperty {
    std::uint8_t key = 0;
    // The name the admin API and the monitor show beside the number.
    std::string_view name;
    // Part of what lobby listings and game lists see.
    bool listed = false;
    // Compared by `Game::matches` (the expected value must have the field's
    // type and be equal).
    bool matched = false;
    // Held by the game's own fields; the player count is derived.
    bool stored = true;
    tarko::ser::Value (*read)(const Game& game) = nullptr;
    // Sets the field when `value` has the field's type; false otherwise (and
    // always for a derived key).
    bool (*write)(Game& game, const tarko::ser::Value& value) = nullptr;
};

// Every well-known key, in the order the full property table lists them.
std::span<const WellKnownProperty> well_known_properties();
// The entry of `key`, or null for a custom key.
const WellKnownProperty* well_known_property(const tarko::ser::Value& key);
const WellKnownProperty* well_known_property(std::uint8_t key);

}  // namespace server
