#include "server/world/game_properties.hpp"

#include <array>
#include <string>
#include <vector>

#include "server/world/game.hpp"

namespace server {
namespace {

using tarko::ser::Value;

// Reads and writes a game field of type T under one well-known key.
template <auto Field>
Value read_field(const Game& game) {
    return Value(game.*Field);
}

template <auto Field>
bool write_field(Game& game, const Value& value) {
    using T = std::remove_cvref_t<decltype(std::declval<Game&>().*Field)>;
    const auto* typed = value.get_if<T>();
    if (typed == nullptr)
        return false;
    game.*Field = *typed;
    return true;
}

Value read_player_count(const Game& game) {
    // A byte on the wire: the low 8 bits of the count.
    return Value(static_cast<std::uint8_t>(game.player_count()));
}

bool write_nothing(Game&, const Value&) {
    return false;
}

constexpr auto kTable = std::to_array<WellKnownProperty>({
    {game_keys::kMaxPlayers, "MaxPlayers", true, true, true, &read_field<&Game::max_players>,
     &write_field<&Game::max_players>},
    {game_keys::kIsVisible, "IsVisible", false, true, true, &read_field<&Game::is_visible>,
     &write_field<&Game::is_visible>},
    {game_keys::kIsOpen, "IsOpen", true, true, true, &read_field<&Game::is_open>,
     &write_field<&Game::is_open>},
    {game_keys::kPlayerTtl, "PlayerTtl", false, true, true, &read_field<&Game::player_ttl>,
     &write_field<&Game::player_ttl>},
    {game_keys::kEmptyRoomTtl, "EmptyRoomTtl", false, true, true,
     &read_field<&Game::empty_room_ttl>, &write_field<&Game::empty_room_ttl>},
    {game_keys::kMasterClientId, "MasterClientId", false, true, true,
     &read_field<&Game::master_client_id>, &write_field<&Game::master_client_id>},
    {game_keys::kLobbyPropertyNames, "PropsListedInLobby", false, true, true,
     &read_field<&Game::lobby_property_names>, &write_field<&Game::lobby_property_names>},
    {game_keys::kPlayerCount, "PlayerCount", true, false, false, &read_player_count,
     &write_nothing},
});

}  // namespace

std::span<const WellKnownProperty> well_known_properties() {
    return kTable;
}

const WellKnownProperty* well_known_property(std::uint8_t key) {
    for (const auto& entry : kTable) {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

const WellKnownProperty* well_known_property(const Value& key) {
    const auto* code = key.get_if<std::uint8_t>();
    return code != nullptr ? well_known_property(*code) : nullptr;
}

}  // namespace server
