#pragma once
// The columns of the lobby query table: __id (column 0) and the game
// properties "C0" to "C9" (columns 1 to 10), read from a live game.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ser/value.hpp"
#include "storage/lobby_games.hpp"

namespace server {

inline constexpr int kLobbyIdColumn = 0;
inline constexpr int kLobbyColumnCount = 11;
inline constexpr std::size_t kLobbyPropertyColumns = 10;

// The string Value "C<index>" under which a game keeps the property of
// column C<index>. Throws std::out_of_range for an index above 9.
const tarko::ser::Value& get_prop_key(std::size_t index);

struct LobbyColumnValue {
    enum class Kind : std::uint8_t { Null, Integer, Text };
    Kind kind{Kind::Null};
    std::int64_t integer{0};
    // For Text: a view into the game, valid while the game is unchanged.
    std::string_view text;
};

// Column `column` (0..10) of `game`. bool, byte, int16, int32 and int64
// properties read as integers, strings as text; every other alternative, a
// missing property, and a text longer than `max_text_length` (which the
// database could not hold) read as Null. A game id read as text, never as a
// number. Throws std::out_of_range for a column outside 0..10.
LobbyColumnValue read_lobby_column(const LobbyGameView& game, int column,
                                   std::size_t max_text_length);

}  // namespace server
