// Admission to the game server by token: the record's game admits the
// client, a record without a usable game or naming a mirrored game is
// refused, and entering checks the admitted game's id. The client side is a
// real transport connection on loopback, so answers are read as sent.

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "enet/client.hpp"
#include "enet/server.hpp"
#include "log/logger.hpp"
#include "ser/gp_binary_v18.hpp"
#include "server/game_server/game_server_handler.hpp"
#include "server/world/event_cache.hpp"
#include "server/world/persistent_store.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::enet::EnetClient;
using tarko::enet::EnetCommand;
using tarko::enet::EnetEndpoint;
using tarko::enet::EnetPeer;
using tarko::enet::EnetPeerConfig;
using tarko::enet::EnetServer;
using tarko::ser::OperationRequestMessage;
using tarko::ser::OperationResponseMessage;
using tarko::ser::Value;

// One client connected to an in-process transport server; the server side
// gets a Peer and a game-server handler.
class AdmissionTest : public ::testing::Test {
protected:
    // Brings up both ends of a real connection in one thread, then builds the server-side Peer and
    // the handler around the accepted transport peer. A constructor cannot use the ASSERT macros,
    // so a failed bind simply returns. If the connection does not come up in time, the peer is
    // built with a null transport peer.
    AdmissionTest() : transport_server_(EnetPeerConfig{}), client_(EnetPeerConfig{}) {
        // Port 0 lets the system choose a free port, which is read back for the connect below, so
        // parallel test runs do not collide.
        if (!transport_server_.bind(0, false))
            return;
        // Both callbacks are set before the client connects; one set later could miss the accepted
        // peer or an early message.
        transport_server_.set_connect_callback(
            [this](std::shared_ptr<EnetPeer> accepted) { server_peer_ = std::move(accepted); });
        client_.peer().set_command_callback([this](EnetCommand command) {
            auto decoded = protocol_.decode_message(
                std::span<const std::uint8_t>(command.payload.data(), command.payload.size()));
            if (decoded) {
                // Only operation responses are kept, in order of arrival. Other messages, and
                // payloads that do not decode, are dropped without a failure.
                if (auto* r = std::get_if<OperationResponseMessage>(&decoded->message))
                    responses_.push_back(std::move(*r));
            }
        });
        client_.connect(*EnetEndpoint::from_ip("127.0.0.1", transport_server_.local_port()));
        pump_until([this] { return server_peer_ != nullptr; });

        peer = std::make_shared<Peer>();
        peer->enet_peer = server_peer_;
        // Must be the same format that protocol_ decodes on the client side, or no response would
        // be recorded.
        peer->protocol = tarko::ser::make_protocol(1, 8);
        peer->logger = make_console_logger("admission");
        handler = std::make_unique<GameServerHandler>(world.manager, peer, false);
    }

    // Drives client and server in turns until `done` holds, and returns false if it never does.
    // Nothing else moves the connection, so anything that waits for network traffic has to go
    // through here. A quiet round waits up to 10 ms, which limits the waiting to about five
    // seconds over 500 rounds.
    template <class Done>
    bool pump_until(Done done) {
        for (int round = 0; round < 500; ++round) {
            if (done())
                return true;
            client_.service();
            pollfd readable{transport_server_.socket_fd(), POLLIN, 0};
            if (::poll(&readable, 1, 10) == 1)
                transport_server_.service_self();
            std::uint32_t budget = 0xFFFFFFFF;
            transport_server_.service(budget);
            client_.receive();
        }
        // Asks once more, because the last round may have delivered what was awaited.
        return done();
    }

    // A stored record for the application "demo" headed for `game_id`
    // (none when empty); returns its token.
    std::string store_record(const std::string& game_id) {
        auto record = std::make_unique<PeerPersistent>();
        record->token = make_token();
        record->user_id = "player";
        record->app = world.app();
        if (!game_id.empty())
            record->assign_location({"demo", "1.0", "", 0, game_id, ""});
        // Copied before the record is moved into the store, after which `record` is null.
        std::string token = record->token;
        store_persistent_peer(world.manager, std::move(record));
        return token;
    }

    // Gives the request straight to the handler; only the response travels over the connection.
    // Returns the first response that arrives after the call, and later ones stay available
    // through next_response. On a timeout the expectation fails and an empty response comes back,
    // so the test goes on without reading past the end.
    OperationResponseMessage call(std::uint8_t code, tarko::ser::ParameterMap parameters) {
        OperationRequestMessage request;
        request.operation_code = code;
        request.parameters = std::move(parameters);
        // Taken before the request is handled, so that it is the index of the first new response.
        const std::size_t before = responses_.size();
        handler->HandleOperationRequest(request, false, {});
        EXPECT_TRUE(pump_until([&] { return responses_.size() > before; }));
        return responses_.size() > before ? responses_[before] : OperationResponseMessage{};
    }

    // The response after the one `call` returned, e.g. a refusal following
    // the authentication answer.
    OperationResponseMessage next_response(std::size_t index) {
        // The index counts from the start of the test, not from the last call: after one `call`,
        // its answer is 0 and a refusal that follows is 1.
        EXPECT_TRUE(pump_until([&] { return responses_.size() > index; }));
        return responses_.size() > index ? responses_[index] : OperationResponseMessage{};
    }

    // Declared before the handler, which is constructed with this world's manager, so the manager
    // is destroyed after it.
    WorldHarness world;
    std::shared_ptr<Peer> peer;
    std::unique_ptr<GameServerHandler> handler;

private:
    EnetServer transport_server_;
    EnetClient client_;
    std::shared_ptr<EnetPeer> server_peer_;
    tarko::ser::GpBinaryV18 protocol_;
    // Never cleared, which keeps the indexes used by `call` and next_response valid for the whole
    // test.
    std::vector<OperationResponseMessage> responses_;
};

TEST_F(AdmissionTest, TheRecordsGameAdmitsAndEnteringChecksItsId) {
    ASSERT_TRUE(peer->enet_peer);
    const auto token = store_record("g1");
    const auto auth = call(operation::kAuthenticate, {{param::kToken, Value(token)}});
    EXPECT_EQ(auth.return_code, return_code::kOk);
    EXPECT_EQ(auth.parameters.find_parameter(param::kPosition), Value(std::int32_t{0}));
    EXPECT_FALSE(auth.parameters.contains(param::kToken));
    ASSERT_TRUE(handler->game);
    EXPECT_EQ(handler->game->id, "g1");
    EXPECT_FALSE(handler->joined());
    // The record no longer says where to go.
    EXPECT_TRUE(peer->persistent->location.game_id.empty());
    EXPECT_TRUE(peer->persistent->location_storage.empty());

    const auto elsewhere = call(operation::kJoinGame, {{param::kGameId, Value("g2")}});
    EXPECT_EQ(elsewhere.return_code, return_code::kGameDoesNotExist);
    EXPECT_EQ(elsewhere.debug_message, "Token not valid for this Game ID");
    EXPECT_FALSE(handler->joined());

    const auto entered = call(operation::kCreateGame, {{param::kGameId, Value("g1")}});
    EXPECT_EQ(entered.return_code, return_code::kOk);
    ASSERT_TRUE(handler->joined());
    EXPECT_EQ(handler->actor->actor_id, 1);
    EXPECT_TRUE(handler->game->exists);

    // Leaving takes the actor out at once; the game is no longer held.
    std::weak_ptr<Game> game = handler->game;
    EXPECT_EQ(call(operation::kLeave, {}).return_code, return_code::kOk);
    EXPECT_FALSE(handler->joined());
    EXPECT_FALSE(handler->game);
    EXPECT_TRUE(game.expired());
}

TEST_F(AdmissionTest, ARecordWithoutGameIsNotInvited) {
    const auto token = store_record("");
    EXPECT_EQ(call(operation::kAuthenticateOnce, {{param::kToken, Value(token)}}).return_code,
              return_code::kOk);
    const auto refusal = next_response(1);
    EXPECT_EQ(refusal.operation_code, operation::kAuthenticateOnce);
    EXPECT_EQ(refusal.return_code, return_code::kNotInvited);
    EXPECT_EQ(refusal.debug_message, "Not invited to any game server");
    EXPECT_FALSE(handler->game);
}

TEST_F(AdmissionTest, AMirroredGameIsNotInvited) {
    auto mirrored = world.app()->get_lobby("", 0)->create_game("remote", "", false).game;
    world.manager.world().mirrored_games.push_back({mirrored, 1});
    const auto token = store_record("remote");
    EXPECT_EQ(call(operation::kAuthenticate, {{param::kToken, Value(token)}}).return_code,
              return_code::kOk);
    const auto refusal = next_response(1);
    EXPECT_EQ(refusal.return_code, return_code::kNotInvited);
    EXPECT_EQ(refusal.debug_message, "Not invited to server");
    EXPECT_FALSE(handler->game);
    world.manager.world().mirrored_games.clear();
}

TEST_F(AdmissionTest, AnUnsolicitedServerKeepsAClientWithoutGame) {
    handler->allow_unsolicited = true;
    const auto token = store_record("");
    EXPECT_EQ(call(operation::kAuthenticate, {{param::kToken, Value(token)}}).return_code,
              return_code::kOk);
    EXPECT_FALSE(handler->game);
    // It names its game when it enters.
    const auto entered = call(operation::kCreateGame, {{param::kGameId, Value("mine")}});
    EXPECT_EQ(entered.return_code, return_code::kOk);
    ASSERT_TRUE(handler->joined());
    EXPECT_EQ(handler->game->id, "mine");
}

}  // namespace
}  // namespace server::testing

namespace server::testing {
namespace {

TEST_F(AdmissionTest, TheEventCacheIsBounded) {
    handler->allow_unsolicited = true;
    EXPECT_EQ(
        call(operation::kAuthenticate, {{param::kToken, Value(store_record(""))}}).return_code,
        return_code::kOk);
    ASSERT_EQ(call(operation::kCreateGame, {{param::kGameId, Value("busy")}}).return_code,
              return_code::kOk);
    OperationRequestMessage raise;
    raise.operation_code = operation::kRaiseEvent;
    raise.parameters[param::kCode] = Value(std::uint8_t{1});
    raise.parameters[param::kCache] = Value(std::uint8_t{4});
    for (std::size_t i = 0; i < kMaxCachedEvents + 5; ++i)
        handler->HandleOperationRequest(raise, false, {});
    EXPECT_EQ(handler->game->event_cache.size(), kMaxCachedEvents);
    // Removing makes room again.
    raise.parameters[param::kCache] = Value(std::uint8_t{6});
    handler->HandleOperationRequest(raise, false, {});
    EXPECT_TRUE(handler->game->event_cache.empty());
}

}  // namespace
}  // namespace server::testing
