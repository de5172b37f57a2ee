/*
 * Reads one cell of the lobby query table from a live game and reduces it to null, integer or
 * text. The id column is answered directly; the other columns map to a property key, which is
 * looked up in the game and converted by its kind. Text results are views, so nothing is copied.
 */
#include "storage/sql_lobby_columns.hpp"

#include <array>
#include <stdexcept>

namespace server {

// The keys are built once, on the first call, and live until the program ends, so callers may keep
// the reference.
const tarko::ser::Value& get_prop_key(std::size_t index) {
    static const std::array<tarko::ser::Value, kLobbyPropertyColumns> keys = {
        "C0", "C1", "C2", "C3", "C4", "C5", "C6", "C7", "C8", "C9"};
    if (index >= keys.size())
        throw std::out_of_range("get_prop_key: index out of range");
    return keys[index];
}

namespace {

LobbyColumnValue integer_value(std::int64_t number) {
    return {LobbyColumnValue::Kind::Integer, number, {}};
}

// A text of exactly the maximum length still passes; a longer one becomes the default value, whose
// kind is Null, rather than being shortened.
LobbyColumnValue text_value(std::string_view text, std::size_t max_text_length) {
    if (text.size() > max_text_length)
        return {};
    return {LobbyColumnValue::Kind::Text, 0, text};
}

}  // namespace

LobbyColumnValue read_lobby_column(const LobbyGameView& game, int column,
                                   std::size_t max_text_length) {
    if (column == kLobbyIdColumn)
        return text_value(game.game_id(), max_text_length);
    if (column < 0 || column >= kLobbyColumnCount)
        throw std::out_of_range("read_lobby_column: column out of range");

    // Column 1 maps to key index 0 (C0) and column 10 to index 9 (C9). Column 0 was answered above
    // and the range check has passed, so the subtraction cannot go negative.
    const tarko::ser::Value* property =
        game.find_property(get_prop_key(static_cast<std::size_t>(column - 1)));
    if (property == nullptr)
        return {};
    using tarko::ser::ValueKind;
    switch (property->kind()) {
        case ValueKind::Bool:
            // The kind has just been checked, so get_if finds its alternative and can be
            // dereferenced. SQL has no separate boolean here: true reads as 1 and false as 0.
            return integer_value(*property->get_if<bool>() ? 1 : 0);
        case ValueKind::Byte:
            return integer_value(*property->get_if<std::uint8_t>());
        case ValueKind::Int16:
            return integer_value(*property->get_if<std::int16_t>());
        case ValueKind::Int32:
            return integer_value(*property->get_if<std::int32_t>());
        case ValueKind::Int64:
            return integer_value(*property->get_if<std::int64_t>());
        case ValueKind::String:
            return text_value(*property->get_if<std::string>(), max_text_length);
        default:
            return {};
    }
}

}  // namespace server
