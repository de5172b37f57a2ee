/*
 * Keeps a client's location texts in one string owned by its record, and generates the random
 * tokens and user ids that identify clients.
 */
#include "server/world/peer_persistent.hpp"

#include <random>

#include "server/world/app.hpp"
#include "server/world/game.hpp"

namespace server {

PeerPersistent::~PeerPersistent() = default;

void PeerPersistent::assign_location(const GameLocation& source) {
    std::string storage;
    storage.reserve(source.app_id.size() + source.app_version.size() + source.lobby_name.size() +
                    source.game_id.size() + source.address.size());
    // Offsets are kept instead of views because moving a short string can relocate its characters.
    // Texts "app" and "1.0" give offsets 0, 3 and 6.
    std::size_t offsets[6]{};
    const std::string_view texts[5] = {source.app_id, source.app_version, source.lobby_name,
                                       source.game_id, source.address};
    for (std::size_t i = 0; i < 5; ++i) {
        offsets[i] = storage.size();
        storage.append(texts[i]);
    }
    offsets[5] = storage.size();
    // Read early, like the texts, because `source` may be this record's own `location`, which is
    // overwritten below.
    const std::uint8_t lobby_type = source.lobby_type;
    // `source` may view the old storage: it is not read after this point.
    location_storage = std::move(storage);
    const auto part = [&](std::size_t i) {
        // The sixth offset marks the end, so the last text needs no special case; an empty text
        // has two equal offsets and gives an empty view.
        return std::string_view(location_storage).substr(offsets[i], offsets[i + 1] - offsets[i]);
    };
    location.app_id = part(0);
    location.app_version = part(1);
    location.lobby_name = part(2);
    location.game_id = part(3);
    location.address = part(4);
    location.lobby_type = lobby_type;
}

std::string make_token() {
    static constexpr std::string_view kAlphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    std::random_device source;
    // Both bounds are inclusive, hence the minus one: 62 characters give indexes 0 to 61.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string token(kTokenLength, '0');
    for (auto& c : token)
        c = kAlphabet[pick(source)];
    return token;
}

std::string random_user_id() {
    static constexpr std::string_view kAlphabet = "0123456789ABCDEF";
    static std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string id(kUserIdLength, '0');
    for (auto& c : id)
        c = kAlphabet[pick(generator)];
    return id;
}

}  // namespace server
