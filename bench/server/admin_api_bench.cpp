// The admin API's cost on the loop's thread, where every answer is built:
// the game list of a lobby of 1,000 games, one game's details, and a batch
// of 25 actor lists, each written as the server sends it.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "http/json_text.hpp"
#include "server/admin/admin_api.hpp"
#include "server/admin/admin_batch.hpp"
#include "tests/server/admin/admin_harness.hpp"

namespace {

using server::Game;
using tarko::ser::Value;

// The paths below rely on this size: they name game-500 and, in the batch, games up to game-960.
constexpr int kGames = 1000;

// The populated data that the benchmarks query: 1,000 games with four actors each, so 4,000 peers.
// User ids repeat from game to game, but each actor has a peer object of its own.
struct World {
    World() {
        app = admin.world.app("demo");
        lobby = app->get_lobby("", 0);
        for (int i = 0; i < kGames; ++i) {
            auto game = lobby->create_game("game-" + std::to_string(i), "", false).game;
            game->max_players = 8;
            // The remainders vary the content from game to game: game-500 gets map-3 (500 % 7) and
            // mode 2 (500 % 3).
            game->custom_properties[Value("map")] = Value("map-" + std::to_string(i % 7));
            game->custom_properties[Value("mode")] = Value(std::int32_t{i % 3});
            // Of the two custom properties, the map alone is listed here; mode stays off the list.
            game->lobby_property_names = {"map"};
            for (int p = 0; p < 4; ++p) {
                auto player = server::testing::WorldHarness::peer("user-" + std::to_string(p));
                game->make_actor(player)->props[Value("level")] = Value(p);
                // Moved only after make_actor() has used it. The vector then shares ownership for
                // as long as the World exists.
                players.push_back(std::move(player));
            }
            games.push_back(std::move(game));
        }
    }

    // Declared first, so it is ready when the constructor body asks it for the app and is
    // destroyed after the pointers below.
    server::testing::AdminWorld admin;
    std::shared_ptr<server::App> app;
    std::shared_ptr<server::Lobby> lobby;
    std::vector<std::shared_ptr<Game>> games;
    std::vector<std::shared_ptr<server::Peer>> players;
};

// Filled on the first call and shared by later benchmarks, so the setup cost is paid once.
World& world() {
    static World instance;
    return instance;
}

// Fetches the world before the loop, so building it is not timed. Each pass covers both answering
// the path and turning the answer into text.
void run(benchmark::State& state, const std::string& path) {
    auto& w = world();
    for (auto _ : state) {
        auto answer = server::handle_api(w.admin.source, "GET", path);
        benchmark::DoNotOptimize(server::json_text(*answer));
    }
}

void BM_LobbyGameList(benchmark::State& state) {
    run(state, "/apps/demo/lobbies/0/games");
}
BENCHMARK(BM_LobbyGameList)->Unit(benchmark::kMicrosecond);

void BM_GameDetails(benchmark::State& state) {
    run(state, "/apps/demo/games/game-500");
}
BENCHMARK(BM_GameDetails)->Unit(benchmark::kMicrosecond);

// The request is assembled once, outside the loop; a pass times running all its steps and writing
// the combined answer.
void BM_BatchOf25GameDetails(benchmark::State& state) {
    auto& w = world();
    nlohmann::json steps = nlohmann::json::array();
    // Steps of 40 spread the lookups over the whole range: game-0, game-40 and so on to game-960,
    // the last being 24 * 40.
    for (int i = 0; i < 25; ++i)
        steps.push_back({{"path", "/apps/demo/games/game-" + std::to_string(i * 40) + "/actors"}});
    const nlohmann::json request = {{"steps", steps}};
    for (auto _ : state) {
        auto answer = server::handle_batch(w.admin.source, request);
        benchmark::DoNotOptimize(server::json_text(*answer));
    }
}
BENCHMARK(BM_BatchOf25GameDetails)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
