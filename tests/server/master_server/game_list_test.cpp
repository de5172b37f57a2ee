// The game lists of master-server clients: the ranked, cut full list and the
// folding of an update period's changes.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server/master_server/game_list.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::ser::HashtablePtr;
using tarko::ser::Value;

const tarko::ser::Hashtable& entry(const tarko::ser::Hashtable& table, const std::string& id) {
    static const tarko::ser::Hashtable kAbsent;
    const auto it = table.find(Value(id));
    if (it == table.end())
        return kAbsent;
    const auto* inner = it->second.get_if<HashtablePtr>();
    return inner && *inner ? **inner : kAbsent;
}

bool is_removal_marker(const tarko::ser::Hashtable& properties) {
    return properties.size() == 1 && properties.contains(Value(game_keys::kRemoved)) &&
           properties.at(Value(game_keys::kRemoved)) == Value(true);
}

class GameListTest : public ::testing::Test {
protected:
    GameListTest() : lobby(world.app()->get_lobby("", 0)) {}

    std::shared_ptr<Game> add(const std::string& id, std::uint8_t max_players, std::size_t players,
                              bool open = true, bool visible = true) {
        auto game = lobby->create_game(id, "", false).game;
        game->max_players = max_players;
        game->is_open = open;
        game->is_visible = visible;
        game->remote_player_count = static_cast<std::uint8_t>(players);
        games.push_back(game);
        return game;
    }

    WorldHarness world;
    std::shared_ptr<Lobby> lobby;
    std::vector<std::shared_ptr<Game>> games;
};

TEST_F(GameListTest, FullListKeepsTheBest500ByRankThenId) {
    // 600 closed games (rank 2) and one of each better rank, added last.
    for (int i = 0; i < 600; ++i)
        add(fmt::format("closed{:03}", i), 0, 0, false);
    add("zz-has-room", 4, 1);
    add("zz-full", 2, 2);
    add("zz-unlimited", 0, 3);  // no limit counts as full
    add("hidden", 4, 0, true, false);

    const auto table = full_game_list(*lobby);
    ASSERT_EQ(table->size(), kMaxListedGames);
    EXPECT_FALSE(entry(*table, "zz-has-room").empty());
    EXPECT_FALSE(entry(*table, "zz-full").empty());
    EXPECT_FALSE(entry(*table, "zz-unlimited").empty());
    EXPECT_TRUE(entry(*table, "hidden").empty());
    // The remaining 497 places go to the closed games with the smallest ids.
    EXPECT_FALSE(entry(*table, "closed496").empty());
    EXPECT_TRUE(entry(*table, "closed497").empty());

    const auto& listed = entry(*table, "zz-has-room");
    EXPECT_EQ(listed.at(Value(game_keys::kPlayerCount)), Value(std::uint8_t{1}));
    EXPECT_EQ(listed.at(Value(game_keys::kMaxPlayers)), Value(std::uint8_t{4}));
    EXPECT_EQ(listed.at(Value(game_keys::kIsOpen)), Value(true));
}

TEST_F(GameListTest, FullListOrdersRanksBeforeIds) {
    // With more than 500 candidates the cut shows the order: 500 games with
    // room whose ids sort after every full game still come first.
    for (int i = 0; i < 500; ++i)
        add(fmt::format("z{:03}", i), 8, 0);
    add("a-full", 1, 1);
    add("b-closed", 8, 0, false);
    const auto table = full_game_list(*lobby);
    EXPECT_EQ(table->size(), 500U);
    EXPECT_TRUE(entry(*table, "a-full").empty());
    EXPECT_TRUE(entry(*table, "b-closed").empty());
}

TEST_F(GameListTest, FoldingKeepsTheLastWordPerGame) {
    auto kept = add("kept", 4, 0);
    auto hidden = add("hidden", 4, 0);
    std::vector<PendingGameChange> changes;
    changes.push_back({kept, {}, false});
    changes.push_back({hidden, {}, false});
    hidden->is_visible = false;

    // Created and deleted within the period: only the marker remains.
    auto brief = add("brief", 4, 0);
    changes.push_back({brief, {}, false});
    brief.reset();
    games.pop_back();
    changes.push_back({{}, "brief", true});

    // Deleted, then created again under the same id: listed again.
    changes.push_back({{}, "again", true});
    auto again = add("again", 6, 2);
    changes.push_back({again, {}, false});

    // The same game changing twice lists its current properties once.
    changes.push_back({kept, {}, false});
    kept->max_players = 9;

    const auto table = fold_game_changes(changes);
    EXPECT_EQ(table->size(), 3U);
    EXPECT_EQ(entry(*table, "kept").at(Value(game_keys::kMaxPlayers)), Value(std::uint8_t{9}));
    EXPECT_TRUE(is_removal_marker(entry(*table, "brief")));
    EXPECT_EQ(entry(*table, "again").at(Value(game_keys::kPlayerCount)), Value(std::uint8_t{2}));
    EXPECT_FALSE(table->contains(Value("hidden")));
}

TEST_F(GameListTest, PendingChangesDoNotKeepGamesAlive) {
    std::vector<PendingGameChange> changes;
    auto game = add("g", 0, 0);
    changes.push_back({game, {}, false});
    std::weak_ptr<Game> weak = game;
    game.reset();
    games.clear();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(fold_game_changes(changes)->empty());
}

}  // namespace
}  // namespace server::testing
