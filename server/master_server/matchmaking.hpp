#pragma once
// Matchmaking on the master server: which game a join-random request enters,
// the ids of games created without one, and the game server a client is sent
// to.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ser/value.hpp"

namespace server {

class Game;
class Lobby;
class ServerContext;

// How join-random orders the candidate games.
inline constexpr std::uint8_t kFillFullestFirst = 0;
inline constexpr std::uint8_t kFillEmptiestFirst = 1;
inline constexpr std::uint8_t kFillRandomly = 2;

// `user_id` + "#" + 4 decimal digits drawn uniformly from the process's
// generator (seeded once from the non-deterministic source).
std::string generated_game_id(std::string_view user_id);

// The live game of `lobby` that `user_id` may join, matching `expected`,
// chosen by `mode`: the most players (0) or the fewest (1), the earlier game
// on a tie, or uniformly at random (2). `random_seed` seeds the process's
// matchmaking generator at its first use. Null when no game qualifies.
std::shared_ptr<Game> pick_random_game(const Lobby& lobby, const tarko::ser::Hashtable& expected,
                                       std::string_view user_id, std::uint8_t mode,
                                       std::uint32_t random_seed);

// The first game of `ids` (game ids of `lobby`'s application) that is live
// and admits `user_id`; null when none does.
std::shared_ptr<Game> first_joinable_game(const Lobby& lobby, const std::vector<std::string>& ids,
                                          std::string_view user_id);

// `address` as a client on `transport_protocol` reaches it: the proxy
// configured for that protocol on the server announced at `address`, else the
// address itself.
std::string address_for_transport(const ServerContext& manager, std::string_view address,
                                  std::uint8_t transport_protocol);

}  // namespace server
