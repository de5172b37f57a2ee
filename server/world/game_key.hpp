#pragma once
// The identity of a game across processes and nodes as one text (application
// id and version, lobby name and type, game id): for counting the players of
// games another process hosts, folding queued updates of one game and telling
// which games a node's full state named.

#include <cstdint>
#include <string>
#include <string_view>

#include "ser/message.hpp"

namespace server {

std::string game_key(std::string_view app_id, std::string_view app_version,
                     std::string_view lobby_name, std::uint8_t lobby_type,
                     std::string_view game_id);
// The key of the game a game-update or game-removed record names.
std::string game_key(const tarko::ser::EventMessage& record);

}  // namespace server
