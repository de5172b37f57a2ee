// Time per join-random request in a lobby of 10,000 games, by expected
// properties and by SQL filter, through the master-server handler in
// process (the answer is encoded; the transport peer is not connected, so it
// goes nowhere). Also the bare candidate choice and the full game list.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/master_server/game_list.hpp"
#include "server/master_server/matchmaking.hpp"
#include "server/protocol/wire_codes.hpp"
#include "tests/server/master_server/master_server_handler_harness.hpp"

namespace {

using server::Game;
using server::Lobby;
using server::MasterServerHandler;
using server::testing::MasterHarness;
using tarko::ser::Hashtable;
using tarko::ser::ParameterMap;
using tarko::ser::Value;
namespace game_keys = server::game_keys;
namespace operation = server::operation;
namespace param = server::param;

constexpr int kGames = 10'000;

// Games opened on a game server: up to 8 players, 0-7 of them there; seven
// maps, in both the custom property "map" and the SQL column C0; C1 the
// game's number modulo 10.
struct World {
    World() {
        auto app = harness.app();
        ordinary = app->get_lobby("", 0);
        sql = app->get_lobby("sql", server::kSqlLobbyType);
        for (Lobby* lobby : {ordinary.get(), sql.get()}) {
            for (int i = 0; i < kGames; ++i) {
                auto game = lobby
                                ->create_game(lobby->name + "game-" + std::to_string(i),
                                              "10.0.0.7:5056", false)
                                .game;
                game->exists = true;
                game->max_players = 8;
                game->remote_player_count = static_cast<std::uint8_t>(i % 8);
                const Value map("map-" + std::to_string(i % 7));
                game->custom_properties[Value("map")] = map;
                game->custom_properties[Value("C0")] = map;
                game->custom_properties[Value("C1")] = Value(std::int32_t{i % 10});
                games.push_back(std::move(game));
            }
        }
        client = &harness.client("bench-user");
    }

    MasterHarness harness;
    std::shared_ptr<Lobby> ordinary;
    std::shared_ptr<Lobby> sql;
    std::vector<std::shared_ptr<Game>> games;
    MasterServerHandler* client = nullptr;
};

World& world() {
    static World instance;
    return instance;
}

void run_request(benchmark::State& state, const ParameterMap& parameters) {
    World& w = world();
    tarko::ser::OperationRequestMessage request;
    request.operation_code = operation::kJoinRandomGame;
    request.parameters = parameters;
    for (auto _ : state) {
        w.client->HandleOperationRequest(request, false, tarko::enet::EnetCommandHeader{});
        if (w.client->peer->persistent->location.game_id.empty()) {
            state.SkipWithError("no game chosen");
            break;
        }
    }
}

void BM_JoinRandomByExpectedProperties(benchmark::State& state) {
    auto expected = std::make_shared<Hashtable>();
    (*expected)[Value("map")] = Value("map-3");
    (*expected)[Value(game_keys::kMaxPlayers)] = Value(std::uint8_t{8});
    run_request(state, {{param::kPosition, Value(static_cast<std::uint8_t>(state.range(0)))},
                        {param::kGameProperties, Value(std::move(expected))}});
}
BENCHMARK(BM_JoinRandomByExpectedProperties)->Arg(0)->Arg(1)->Arg(2);

void BM_JoinRandomBySqlFilter(benchmark::State& state) {
    run_request(state, {{param::kLobbyName, Value("sql")},
                        {param::kLobbyType, Value(server::kSqlLobbyType)},
                        {param::kData, Value("C0 = 'map-3' AND C1 > 4")}});
}
BENCHMARK(BM_JoinRandomBySqlFilter);

// The first piece matches nothing, so the whole lobby is scanned twice.
void BM_JoinRandomBySqlFallback(benchmark::State& state) {
    run_request(state, {{param::kLobbyName, Value("sql")},
                        {param::kLobbyType, Value(server::kSqlLobbyType)},
                        {param::kData, Value("C0 = 'none'; C0 = 'map-3'")}});
}
BENCHMARK(BM_JoinRandomBySqlFallback);

void BM_PickRandomGame(benchmark::State& state) {
    World& w = world();
    Hashtable expected;
    expected[Value("map")] = Value("map-3");
    for (auto _ : state) {
        auto game = server::pick_random_game(*w.ordinary, expected, "bench-user",
                                             static_cast<std::uint8_t>(state.range(0)), 1);
        benchmark::DoNotOptimize(game);
    }
}
BENCHMARK(BM_PickRandomGame)->Arg(0)->Arg(2);

void BM_FullGameList(benchmark::State& state) {
    World& w = world();
    for (auto _ : state) {
        auto list = server::full_game_list(*w.ordinary);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_FullGameList);

}  // namespace

BENCHMARK_MAIN();
