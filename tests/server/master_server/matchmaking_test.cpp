// Matchmaking on the master server: candidate filtering, the three fill
// modes, SQL results, generated ids and the address a client is given.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "server/master_server/matchmaking.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::ser::Hashtable;
using tarko::ser::Value;

// The fixture fills one lobby with games and asks the matchmaking functions directly, with no
// client or handler between. add() sets a game's state by hand, and pick() turns the choice into
// an id that can be compared. The order of the add() calls matters, because ties go to the game
// created first. The last two tests need no lobby and do without the fixture.
class MatchmakingTest : public ::testing::Test {
protected:
    MatchmakingTest() : lobby(world.app()->get_lobby("", 0)) {}

    std::shared_ptr<Game> add(const std::string& id, std::size_t players,
                              std::uint8_t max_players = 0) {
        auto game = lobby->create_game(id, "", false).game;
        // Without this flag the game would count as reserved but not opened, and would be no
        // candidate.
        game->exists = true;
        game->max_players = max_players;
        game->remote_player_count = static_cast<std::uint8_t>(players);
        // The lobby does not keep a game alive by itself, so the test has to own it.
        games.push_back(game);
        return game;
    }

    std::string pick(const Hashtable& expected, std::uint8_t mode, std::uint32_t seed = 1) {
        const auto game = pick_random_game(*lobby, expected, "me", mode, seed);
        // A name for "no game", so a null result is compared like any other and shows up readably
        // in a failure.
        return game ? game->id : std::string("<none>");
    }

    WorldHarness world;
    std::shared_ptr<Lobby> lobby;
    std::vector<std::shared_ptr<Game>> games;
};

// "five" and "five-b" tie for fullest, "one" and "one-b" for emptiest; the earlier of each pair
// must win.
TEST_F(MatchmakingTest, ModesPickFullestOrEmptiestEarliestOnTies) {
    add("two-a", 2);
    add("five", 5);
    add("one", 1);
    add("five-b", 5);
    add("one-b", 1);
    EXPECT_EQ(pick({}, kFillFullestFirst), "five");
    EXPECT_EQ(pick({}, kFillEmptiestFirst), "one");
}

TEST_F(MatchmakingTest, RandomModeDrawsAmongAllCandidates) {
    for (int i = 0; i < 4; ++i)
        add("g" + std::to_string(i), static_cast<std::size_t>(i));
    // Would turn up in the drawn set if random mode skipped the admission check.
    add("closed", 0)->is_open = false;
    std::set<std::string> drawn;
    // The last argument is 1 in every call, so the variety has to come from inside
    // pick_random_game(). With four equally likely games, the chance of missing one in 200 draws
    // is about 4 × 0.75^200, far too small to make the test flaky.
    for (int i = 0; i < 200; ++i)
        drawn.insert(pick({}, kFillRandomly));
    EXPECT_EQ(drawn, (std::set<std::string>{"g0", "g1", "g2", "g3"}));
}

TEST_F(MatchmakingTest, CandidatesMustAdmitTheClientAndMatchExactly) {
    // Two players of two make this the fullest game, so it would be picked in the first case if
    // the limit were ignored.
    auto full = add("full", 2, 2);
    auto closed = add("closed", 0);
    closed->is_open = false;
    auto unopened = add("unopened", 0);
    unopened->exists = false;
    auto four = add("four", 1, 4);
    four->custom_properties[Value("map")] = Value("dust");
    auto hidden = add("hidden", 1, 4);
    hidden->is_visible = false;  // visibility is not required
    hidden->custom_properties[Value("map")] = Value("ice");
    auto nullable = add("nullable", 0, 4);
    // With this flag, a property that is absent matches an expected null; the other games lack the
    // property as well but not the flag, so they don't match.
    nullable->flags |= game_flags::kDeleteNullProperties;

    // With nothing expected, "four" and "hidden" tie at one player and the earlier one wins.
    // Expecting a closed game finds nothing: the closed one is not admitted, and the open ones do
    // not match.
    const struct {
        std::string name;
        Hashtable expected;
        std::string picked;
    } cases[] = {
        {"any admitting game", {}, "four"},
        {"max players as byte", {{Value(game_keys::kMaxPlayers), Value(std::uint8_t{4})}}, "four"},
        {"max players as int32 never matches",
         {{Value(game_keys::kMaxPlayers), Value(std::int32_t{4})}},
         "<none>"},
        {"custom property", {{Value("map"), Value("ice")}}, "hidden"},
        {"custom property of another type", {{Value("map"), Value(std::int32_t{1})}}, "<none>"},
        {"absent property", {{Value("mode"), Value("ffa")}}, "<none>"},
        {"expected null needs the flag", {{Value("mode"), Value()}}, "nullable"},
        {"well-known closed", {{Value(game_keys::kIsOpen), Value(false)}}, "<none>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pick(c.expected, kFillFullestFirst), c.picked) << c.name;
}

TEST_F(MatchmakingTest, ReservationsCountAgainstTheLimit) {
    auto game = add("g", 1, 3);
    // One player and two reservations fill all 3 places.
    game->expected_users = {"x", "y"};
    EXPECT_EQ(pick({}, kFillFullestFirst), "<none>");
    // Still 1 + 2 of 3, but one reservation is the asking client's own, so it takes no further
    // place.
    game->expected_users = {"x", "me"};
    EXPECT_EQ(pick({}, kFillFullestFirst), "g");
}

TEST_F(MatchmakingTest, SqlResultsTakeTheFirstJoinableLiveGame) {
    add("closed", 0)->is_open = false;
    add("open", 0);
    add("later", 0);
    // The order of the id list decides: "gone" names no game, "closed" admits nobody, and "open"
    // comes before "later".
    EXPECT_EQ(first_joinable_game(*lobby, {"gone", "closed", "open", "later"}, "me")->id, "open");
    EXPECT_EQ(first_joinable_game(*lobby, {"gone", "closed"}, "me"), nullptr);
}

TEST(GeneratedGameId, IsTheUserIdAndFourDigits) {
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        // The user id has a '#' of its own, which must be kept as it is, with the digits added
        // after a second one.
        const auto id = generated_game_id("user#1");
        EXPECT_TRUE(std::regex_match(id, std::regex("user#1#[0-9]{4}"))) << id;
        ids.insert(id);
    }
    // Fifty ids drawn from four digits can't reasonably all be equal, so a single id would mean
    // that the digits are fixed.
    EXPECT_GT(ids.size(), 1U);
}

// The server is found by its announced address, then its proxy by the client's transport. UDP
// clients keep the announced address itself.
TEST(AddressForTransport, UsesTheProxyOfTheAnnouncedServer) {
    ServerConfig game;
    game.type = ServerType::GameServer;
    game.served_elsewhere = true;
    game.external_address = "10.0.0.1:5056";
    game.proxies.push_back({ProxyProtocol::TCP, "10.0.0.1:4531"});
    game.proxies.push_back({ProxyProtocol::WebSocket, "ws://10.0.0.1:9090"});
    WorldHarness world(quiet_config({game}));
    const auto& manager = world.manager;
    EXPECT_EQ(address_for_transport(manager, "10.0.0.1:5056", kTransportUdp), "10.0.0.1:5056");
    EXPECT_EQ(address_for_transport(manager, "10.0.0.1:5056", kTransportTcp), "10.0.0.1:4531");
    EXPECT_EQ(address_for_transport(manager, "10.0.0.1:5056", kTransportWebSocket),
              "ws://10.0.0.1:9090");
    // An address that no configured server announces is handed back unchanged, whatever the
    // transport.
    EXPECT_EQ(address_for_transport(manager, "10.9.9.9:1", kTransportTcp), "10.9.9.9:1");
}

}  // namespace
}  // namespace server::testing
