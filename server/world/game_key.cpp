#include "server/world/game_key.hpp"

#include "server/protocol/wire_codes.hpp"

namespace server {
namespace {

std::string_view text(const tarko::ser::EventMessage& record, std::uint8_t key) {
    const auto* value = record.parameters.find_parameter(key).get_if<std::string>();
    return value ? std::string_view(*value) : std::string_view();
}

}  // namespace

std::string game_key(std::string_view app_id, std::string_view app_version,
                     std::string_view lobby_name, std::uint8_t lobby_type,
                     std::string_view game_id) {
    // Length-prefixed parts: no text can pass for another split.
    std::string key;
    for (const std::string_view part : {app_id, app_version, lobby_name, game_id}) {
        key += std::to_string(part.size());
        key += ':';
        key += part;
    }
    key += std::to_string(lobby_type);
    return key;
}

std::string game_key(const tarko::ser::EventMessage& record) {
    const auto* type = record.parameters.find_parameter(param::kLobbyType).get_if<std::uint8_t>();
    return game_key(text(record, param::kApplicationId), text(record, param::kAppVersion),
                    text(record, param::kLobbyName), type ? *type : 0,
                    text(record, param::kGameId));
}

}  // namespace server
