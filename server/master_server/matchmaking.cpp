/*
 * Chooses games for matchmaking, generates game ids and translates server addresses per transport.
 * The lobby and application tables hold weak pointers, so each candidate is locked before it is
 * examined and dead entries are passed over. Two separate process-wide generators serve id digits
 * and random picks, so drawing from one does not advance the other.
 */
#include "server/master_server/matchmaking.hpp"

#include <optional>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"

namespace server {

namespace {

std::mt19937& game_id_random() {
    static std::mt19937 random(std::random_device{}());
    return random;
}

// Only the first call uses its seed: after a first call with 1200, a call with 9000 just continues
// the same sequence.
std::mt19937& matchmaking_random(std::uint32_t seed) {
    static std::optional<std::mt19937> random;
    if (!random)
        random.emplace(seed);
    return *random;
}

}  // namespace

std::string generated_game_id(std::string_view user_id) {
    std::uniform_int_distribution<int> digit(0, 9);
    auto& random = game_id_random();
    std::string id;
    // The extra 5 characters are the '#' and four digits. Digits are drawn singly, so leading
    // zeros stay: "ann" with 0, 4, 2, 7 gives "ann#0427". Uniqueness is left to the caller.
    id.reserve(user_id.size() + 5);
    id.append(user_id);
    id.push_back('#');
    for (int i = 0; i < 4; ++i)
        id.push_back(static_cast<char>('0' + digit(random)));
    return id;
}

std::shared_ptr<Game> pick_random_game(const Lobby& lobby, const tarko::ser::Hashtable& expected,
                                       std::string_view user_id, std::uint8_t mode,
                                       std::uint32_t random_seed) {
    // The cheap property match first: in a large lobby most games fail it.
    const auto qualifies = [&](const Game& game) {
        return game.matches(expected) && game.can_join(user_id).ok();
    };

    if (mode == kFillRandomly) {
        // The pointers refer to elements of lobby.games, so that container must not change before
        // the pick below.
        std::vector<const std::weak_ptr<Game>*> candidates;
        for (const auto& weak_game : lobby.games) {
            const auto game = weak_game.lock();
            if (game && qualifies(*game))
                candidates.push_back(&weak_game);
        }
        if (candidates.empty())
            return nullptr;
        // Both bounds are inclusive, so three candidates give 0 to 2. The empty case has to return
        // first, or the subtraction would wrap around.
        std::uniform_int_distribution<std::size_t> pick(0, candidates.size() - 1);
        return candidates[pick(matchmaking_random(random_seed))]->lock();
    }

    std::shared_ptr<Game> best;
    for (const auto& weak_game : lobby.games) {
        auto game = weak_game.lock();
        if (!game || !qualifies(*game))
            continue;
        // Strict comparisons keep the earlier game on a tie: for player counts 3, 5, 5 mode 0
        // takes the second game and mode 1 the first. Any other mode that gets here behaves like
        // mode 0.
        const bool better =
            !best || (mode == kFillEmptiestFirst ? game->player_count() < best->player_count()
                                                 : game->player_count() > best->player_count());
        if (better)
            best = std::move(game);
    }
    return best;
}

std::shared_ptr<Game> first_joinable_game(const Lobby& lobby, const std::vector<std::string>& ids,
                                          std::string_view user_id) {
    const auto& games_of_app = lobby.app->games;
    // The order of `ids` is the order of preference, and the search stops at the first fit.
    for (const auto& id : ids) {
        const auto it = games_of_app.find(id);
        if (it == games_of_app.end())
            continue;
        auto game = it->second.lock();
        if (game && game->can_join(user_id).ok())
            return game;
    }
    return nullptr;
}

std::string address_for_transport(const ServerContext& manager, std::string_view address,
                                  std::uint8_t transport_protocol) {
    // Protocol 0 uses the announced address directly, without looking at the proxies.
    if (transport_protocol == 0)
        return std::string(address);
    for (const auto& config : manager.servers_config()) {
        if (config.external_address != address)
            continue;
        for (const auto& proxy : config.proxies) {
            if (static_cast<std::uint8_t>(proxy.protocol) == transport_protocol)
                return proxy.address;
        }
    }
    return std::string(address);
}

}  // namespace server
