// The whole road of a player: name server (authenticate with the app id,
// get a token), master server (create or join a game by id, get the game
// server's address and a token), game server (authenticate with that token,
// enter, play). Three players meet in one room.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game_client.hpp"
#include "game_room.hpp"
#include "master_session.hpp"
#include "test_client.hpp"

namespace tarko::e2e {
namespace {

using ser::Value;

// Travels name → master → game server; returns the client inside the game,
// or null (with the failure recorded).
std::unique_ptr<GameClient> travel(GameServerUnderTest& server, const std::string& user,
                                   std::uint8_t master_operation, const std::string& game_id) {
    GameClient name(server.name_port());
    EXPECT_TRUE(name.ready());
    const auto named =
        name.call(request(operation::kAuthenticate,
                          {{param::kApplicationId, Value("demo")}, {param::kUserId, Value(user)}}));
    EXPECT_TRUE(named && named->return_code == return_code::kOk);
    if (!named || named->return_code != 0)
        return nullptr;
    const std::string master_address = text_parameter(*named, param::kAddress);
    EXPECT_EQ(master_address, fmt::format("127.0.0.1:{}", server.master_port()));
    name.disconnect();

    GameClient master(port_of(master_address));
    EXPECT_TRUE(master.ready());
    const auto at_master = master.call(request(
        operation::kAuthenticate, {{param::kToken, Value(text_parameter(*named, param::kToken))}}));
    EXPECT_TRUE(at_master && at_master->return_code == return_code::kOk);
    if (!at_master || at_master->return_code != 0)
        return nullptr;
    const auto sent = master.call(request(master_operation, {{param::kGameId, Value(game_id)}}));
    EXPECT_TRUE(sent);
    if (!sent)
        return nullptr;
    EXPECT_EQ(sent->return_code, return_code::kOk) << sent->debug_message.value_or("");
    const std::string game_address = text_parameter(*sent, param::kAddress);
    const std::string token = text_parameter(*sent, param::kToken);
    EXPECT_EQ(game_address, fmt::format("127.0.0.1:{}", server.game_port()));
    EXPECT_EQ(token.size(), 32U);
    master.disconnect();
    EXPECT_TRUE(master.wait_disconnected());

    auto game = std::make_unique<GameClient>(port_of(game_address));
    EXPECT_TRUE(game->ready());
    const auto admitted =
        game->call(request(operation::kAuthenticate, {{param::kToken, Value(token)}}));
    EXPECT_TRUE(admitted);
    if (!admitted || admitted->return_code != 0)
        return nullptr;
    const auto entered = game->call(request(master_operation, {{param::kGameId, Value(game_id)}}));
    EXPECT_TRUE(entered);
    if (!entered)
        return nullptr;
    EXPECT_EQ(entered->return_code, return_code::kOk) << entered->debug_message.value_or("");
    if (entered->return_code != 0)
        return nullptr;
    game->actor_number =
        *entered->parameters.find_parameter(param::kActorNo).get_if<std::int32_t>();
    return game;
}

TEST(Journey, ThreePlayersMeetThroughNameMasterAndGameServer) {
    GameServerUnderTest server(false);
    ASSERT_TRUE(server.started());
    std::vector<std::unique_ptr<GameClient>> players;
    players.push_back(travel(server, "ann", operation::kCreateGame, "journey"));
    ASSERT_TRUE(players.back());
    players.push_back(travel(server, "bob", operation::kJoinGame, "journey"));
    ASSERT_TRUE(players.back());
    players.push_back(travel(server, "cid", operation::kJoinGame, "journey"));
    ASSERT_TRUE(players.back());
    for (std::size_t i = 0; i < players.size(); ++i)
        EXPECT_EQ(players[i]->actor_number, static_cast<std::int32_t>(i + 1));

    // Everybody saw the later joins; then each raises to the others.
    for (std::size_t i = 0; i < players.size(); ++i) {
        for (std::size_t joins = i; joins < players.size(); ++joins) {
            const auto join = players[i]->next_event();
            ASSERT_TRUE(join);
            EXPECT_EQ(join->event.code, event_code::kJoin);
        }
    }
    for (auto& sender : players) {
        ASSERT_TRUE(sender->send(
            request(operation::kRaiseEvent, {{param::kCode, Value(std::uint8_t{1})},
                                             {param::kData, Value(sender->actor_number)}})));
        for (auto& receiver : players) {
            if (receiver == sender)
                continue;
            const auto event = receiver->next_event();
            ASSERT_TRUE(event);
            EXPECT_EQ(event->event.code, 1);
            EXPECT_EQ(event->sender(), sender->actor_number);
            EXPECT_EQ(event->event.parameters.find_parameter(param::kData),
                      Value(sender->actor_number));
        }
    }
}

}  // namespace
}  // namespace tarko::e2e
