// Time per filter query in an SQL lobby of 10,000 games.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "storage/sql_lobby_database.hpp"
#include "tests/storage/sql_lobby_fakes.hpp"

namespace {

using server::SqlLobbyDatabase;
using server::testing::FakeApp;
using server::testing::FakeLobby;
using tarko::ser::Value;

// Fills one in-memory lobby and times filters run against it through sql_query(). The lobby is
// built once, on first use, and shared by the benchmarks, so its setup stays outside the timed
// loops. A run whose id count differs from the expected one is reported as an error instead of a
// time.
constexpr int kGames = 10'000;

// One game in a hundred has C0 'x'; C1 runs 0..9; C2 is a short text.
struct Lobby {
    Lobby() : lobby(app) {
        for (int i = 0; i < kGames; ++i) {
            lobby.add("game-" + std::to_string(i))
                .set("C0", Value(i % 100 == 0 ? "x" : "map-" + std::to_string(i % 7)))
                .set("C1", std::int32_t{i % 10})
                .set("C2", Value("eu"));
        }
    }
    // Members are built in this order: the lobby needs the app and the database needs the lobby.
    // The constructor body adds the games after that.
    FakeApp app;
    FakeLobby lobby;
    SqlLobbyDatabase database{lobby};
};

Lobby& shared_lobby() {
    static Lobby lobby;
    return lobby;
}

void run_query(benchmark::State& state, const char* filter, std::size_t expected) {
    SqlLobbyDatabase& database = shared_lobby().database;
    for (auto _ : state) {
        auto ids = database.sql_query(filter);
        if (!ids || ids->size() != expected) {
            state.SkipWithError(ids ? "unexpected id count" : ids.error().message.c_str());
            break;
        }
        benchmark::DoNotOptimize(ids);
    }
}

void BM_SelectiveFilter(benchmark::State& state) {
    run_query(state, "C0 = 'x' AND C1 > 5", 0);
}
void BM_SelectiveFilterWithMatches(benchmark::State& state) {
    run_query(state, "C0 = 'x' AND C1 < 5", 100);
}
void BM_FilterMatchingNothing(benchmark::State& state) {
    run_query(state, "C0 = 'nothing'", 0);
}
void BM_IdLookup(benchmark::State& state) {
    run_query(state, "__id = 'game-5000'", 1);
}
// 1,415 games have C0 'map-3' (i % 7 is 3, multiples of 100 excluded), so expecting 100 relies on
// the query returning no more than 100 ids.
void BM_FallbackPieces(benchmark::State& state) {
    run_query(state, "C0 = 'none'; C2 = 'us'; C0 LIKE 'map-3%'", 100);
}

BENCHMARK(BM_SelectiveFilter)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SelectiveFilterWithMatches)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FilterMatchingNothing)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdLookup)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FallbackPieces)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
