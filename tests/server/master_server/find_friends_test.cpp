// Finding friends among the clients of the process: presence within one
// application, the option bits, and a look-up that leaves the world as it
// was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/master_server/find_friends.hpp"
#include "server/master_server/master_server_handler.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::ser::Value;

// Builds one small world for both tests: two games in the default lobby of "demo", and five
// clients whose handlers are registered with the manager. find_friends() takes that manager, the
// application and a list of user ids, and answers with two lists in the order asked. The games are
// held here as shared pointers so that they stay alive during a test.
class FindFriendsTest : public ::testing::Test {
protected:
    FindFriendsTest() : app(world.app("demo")), lobby(app->get_lobby("", 0)) {
        in_game = lobby->create_game("in-game", "", false).game;
        hidden = lobby->create_game("hidden", "", false).game;
        // Hidden and closed at once, so the visibility bit and the open bit must each be enough to
        // withhold this game.
        hidden->is_visible = false;
        hidden->is_open = false;

        // Alice is the one client who also becomes an actor in her game; the others merely have a
        // location that names one. This is what the joined option tells apart.
        in_game->make_actor(connect("alice", app, "in-game"));
        connect("bob", app, "hidden");
        // No game of this id is created. The id is still reported, except when the joined option
        // is set.
        connect("carol", app, "unregistered");
        connect("dave", app, "");
        // Same game id but another application, so "demo" must see this user as offline.
        connect("mallory", world.app("other"), "in-game");
    }

    std::shared_ptr<Peer> connect(const std::string& user, std::shared_ptr<App> of_app,
                                  const std::string& game_id) {
        auto client = WorldHarness::peer(user);
        client->persistent->app = of_app;
        GameLocation location;
        location.app_id = of_app->app_id;
        location.app_version = of_app->app_version;
        location.game_id = game_id;
        // The location is filled in before the handler is registered, so the manager gets a client
        // whose place is already known.
        client->persistent->assign_location(location);
        world.manager.add_handler(
            std::make_unique<MasterServerHandler>(world.manager, client, false));
        return client;
    }

    WorldHarness world;
    std::shared_ptr<App> app;
    std::shared_ptr<Lobby> lobby;
    std::shared_ptr<Game> in_game;
    std::shared_ptr<Game> hidden;
};

TEST_F(FindFriendsTest, OptionBitsHideGames) {
    // Answers go by position: "alice" is asked twice and must be answered twice, and "eve" is
    // nobody's id.
    const std::vector<std::string> asked = {"alice", "bob",     "carol", "dave",
                                            "eve",   "mallory", "alice"};
    const std::vector<bool> online = {true, true, true, true, false, false, true};
    using Ids = std::vector<std::string>;
    const struct {
        std::int32_t options;
        Ids games;
    } cases[] = {
        {0, {"in-game", "hidden", "unregistered", "", "", "", "in-game"}},
        {find_friends_options::kOnlyWhenJoined, {"in-game", "", "", "", "", "", "in-game"}},
        {find_friends_options::kOnlyVisible,
         {"in-game", "", "unregistered", "", "", "", "in-game"}},
        {find_friends_options::kOnlyOpen, {"in-game", "", "unregistered", "", "", "", "in-game"}},
        {0x7, {"in-game", "", "", "", "", "", "in-game"}},
    };
    for (const auto& c : cases) {
        const auto found = find_friends(world.manager, *app, asked, c.options);
        // The same expectation for every row: options may blank a game id but must not change who
        // is online.
        EXPECT_EQ(found.online, online) << c.options;
        EXPECT_EQ(found.game_ids, c.games) << c.options;
    }
}

TEST_F(FindFriendsTest, TheLookUpCreatesAndAnnouncesNothing) {
    int heard = 0;
    // Both callbacks raise one counter, so a game announced in either way would show.
    auto listener = lobby->add_listener(
        {[&](const std::shared_ptr<Game>&) { ++heard; }, [&](Game&) { ++heard; }});
    const auto games_before = app->games.size();
    const auto lobbies_before = app->lobbies.size();
    // Carol's location names a game that does not exist, the case in which a careless look-up
    // would create it.
    const std::vector<std::string> asked = {"carol", "bob"};
    find_friends(world.manager, *app, asked, 0);
    EXPECT_EQ(heard, 0);
    EXPECT_EQ(app->games.size(), games_before);
    EXPECT_EQ(app->lobbies.size(), lobbies_before);
    EXPECT_FALSE(app->games.contains("unregistered"));
    // The callbacks capture the local `heard` by reference, while the lobby outlives this
    // function, so the listener has to go first.
    lobby->remove_listener(listener);
}

}  // namespace
}  // namespace server::testing
