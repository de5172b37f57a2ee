#include "server/world/world.hpp"

#include "server/world/app.hpp"
#include "server/world/game.hpp"

namespace server {

World::World() = default;

World::~World() {
    shutdown();
}

void World::shutdown() {
    // Moved out first: releasing a game or record may look at these lists.
    auto games = std::move(mirrored_games);
    games.clear();
    auto stored = std::move(stored_peers);
    stored.clear();
}

}  // namespace server
