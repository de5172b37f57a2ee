// tarko-bots against the real server: a few players travel into one room,
// raise events for a second, and the JSON summary must show every player
// in and every event delivered, on each road into the room.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "game_room.hpp"

namespace tarko::e2e {
namespace {

// Launches tarko-bots through a shell pipe, collects its JSON and compares the counters inside it.
// run_bots fills a BotsRun, and both tests judge that result: one runs three rows in turn against
// a single started server, the other starts no server and expects a refusal with nothing printed.
// A status of -1 means the pipe never opened, so such a run cannot pass as exit 0.
struct BotsRun {
    int status = -1;
    std::string out;
};

// Runs tarko-bots with `args` and collects its standard output (the JSON).
BotsRun run_bots(const std::string& args) {
    BotsRun run;
    const std::string command = fmt::format("{} {} --json --quiet", TARKO_BOTS_EXE, args);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    // fread returns 0 at the end of the output, which ends the loop. Reading to the end before
    // pclose matters: closing the pipe early could end the child with a broken pipe and cut the
    // JSON short.
    while (const auto n = std::fread(buffer, 1, sizeof(buffer), pipe))
        run.out.append(buffer, n);
    // This is a wait status, not the plain exit code: on Linux an exit code of 1 arrives as 256.
    // Comparing with 0 works for both.
    run.status = ::pclose(pipe);
    return run;
}

TEST(TarkoBots, EveryPlayerArrivesAndEveryEventIsDelivered) {
    GameServerUnderTest server;
    ASSERT_TRUE(server.started());
    const auto name = fmt::format("--name 127.0.0.1:{}", server.name_port());
    const auto game = fmt::format("--game 127.0.0.1:{}", server.game_port());
    const struct {
        const char* name;
        std::string args;
        bool baseline;
    } rows[] = {
        {"journey_reliable_mixed_codecs_and_encryption",
         name + " --players 4 --room-size 4 --rate 50 --reliable --v16 0.5 --encrypt 0.5", true},
        {"journey_join_random", name + " --players 4 --room-size 4 --join random --no-baseline",
         false},
        {"straight_to_the_game_server_unreliable",
         game + " --players 3 --room-size 3 --rate 50 --payload 64 --no-baseline", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto run =
            run_bots(row.args + " --seconds 1 --drain-ms 500 --join-timeout 20 --app bots-e2e");
        ASSERT_EQ(run.status, 0) << run.out;
        // With false as the third argument, bad JSON gives a discarded value instead of an
        // exception, so the next check can print the raw output.
        const auto summary = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_FALSE(summary.is_discarded()) << run.out;
        const auto& tarko = summary["tarko"];
        // The expected count comes from the summary's own scenario, so rows of 4 and 3 players
        // share the same checks.
        const auto players = summary["scenario"]["players"].get<int>();
        EXPECT_EQ(tarko["players_connected"].get<int>(), players);
        EXPECT_EQ(tarko["journeys"].get<int>(), players);
        EXPECT_EQ(tarko["players_lost"].get<int>(), 0);
        EXPECT_GT(tarko["events_sent"].get<int>(), 0);
        EXPECT_GT(tarko["deliveries_expected"].get<int>(), 0);
        // Equality alone would also hold for 0 and 0; the check above rules that out.
        EXPECT_EQ(tarko["events_delivered"], tarko["deliveries_expected"]);
        EXPECT_EQ(tarko["loss_percent"].get<double>(), 0.0);
        EXPECT_GT(tarko["latency_ms"]["max"].get<double>(), 0.0);
        // The raw section must be present exactly when the row leaves out --no-baseline.
        EXPECT_EQ(summary.contains("raw"), row.baseline);
        if (row.baseline) {
            EXPECT_EQ(summary["raw"]["players_connected"].get<int>(), players);
            EXPECT_EQ(summary["raw"]["events_delivered"], summary["raw"]["deliveries_expected"]);
            EXPECT_TRUE(summary["ratio_to_raw"].contains("deliveries_per_second"));
        }
    }
}

TEST(TarkoBots, RefusesAddressesOffThisMachine) {
    const auto run = run_bots("--name 10.0.0.1:5058 --players 1");
    EXPECT_NE(run.status, 0);
    EXPECT_TRUE(run.out.empty());
}

}  // namespace
}  // namespace tarko::e2e
