#pragma once
// The world the route, batch and HTTP route tables read: applications
// "demo" (lobbies "" and "L" of type 0, the game "G1" with two actors and a
// game entry whose game is gone), "my app" and "other", and two connected
// clients, one of them authenticated for "demo".

#include <memory>
#include <string>
#include <vector>

#include "tests/server/admin/admin_harness.hpp"

namespace server::testing {

class AdminApiFixture {
public:
    AdminApiFixture() {
        using tarko::ser::Value;
        demo = admin.world.app("demo");
        my_app = admin.world.app("my app");
        other = App::get(admin.world.manager, "other", "2.0");
        default_lobby = demo->get_lobby("", 0);
        lobby = demo->get_lobby("L", 0);
        game = lobby->create_game("G1", "", false).game;
        game->max_players = 4;
        game->player_ttl = 1000;
        game->empty_room_ttl = 2000;
        game->expected_users = {"zed", "amy"};
        tarko::ser::Hashtable props;
        props[Value("color")] = Value("red");
        (void)game->set_properties(props);
        game->lobby_property_names = {"color"};

        alice = admin.connect(11, 40001, "alice", demo);
        anonymous = admin.connect(12, 40002, "", nullptr);
        Actor* first = game->make_actor(alice);
        first->interest_groups.set(3);
        first->props[Value("level")] = Value(3);

        // An actor whose client has gone: it keeps the user id it entered
        // with, whatever its properties say.
        auto bob = WorldHarness::peer("bob");
        Actor* second = game->make_actor(bob);
        second->props[Value(actor_keys::kUserId)] = Value("bob-prop");
        bob.reset();

        demo->games["ghost"] = std::weak_ptr<Game>();
    }

    AdminWorld admin;
    std::shared_ptr<App> demo;
    std::shared_ptr<App> my_app;
    std::shared_ptr<App> other;
    std::shared_ptr<Lobby> default_lobby;
    std::shared_ptr<Lobby> lobby;
    std::shared_ptr<Game> game;
    std::shared_ptr<Peer> alice;
    std::shared_ptr<Peer> anonymous;
};

// The demo application as the API shows it.
inline const std::string kDemo = R"({"id":"demo","lobbies_count":2,"version":"1.0"})";

}  // namespace server::testing
