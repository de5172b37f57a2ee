// The store of persistent records: expiry on the manager's clock, taking by
// token, and the transfer record for other processes.

#include <gtest/gtest.h>

#include "server/world/persistent_store.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::ser::Value;

// Stores peer records, takes them back by token and sends them through the transfer message,
// checking the manager's stored_peers list along the way. A record is owned by one unique_ptr:
// storing moves it in and taking moves it out, so a record is never in both places. Time passes
// through world.pass(), which also runs the expiry timers. The last tests look at the record's own
// location texts and at the generated tokens and user ids.
class StoreTest : public ::testing::Test {
protected:
    // The user id is derived from the token so that a taken record can be recognised even after
    // its token was renewed. The app is set because the store drops records without one.
    std::unique_ptr<PeerPersistent> record(const std::string& token) {
        auto made = std::make_unique<PeerPersistent>();
        made->token = token;
        made->user_id = "user-" + token;
        made->app = world.app();
        return made;
    }

    WorldHarness world;
};

TEST_F(StoreTest, RecordsExpireAfterThirtySeconds) {
    store_persistent_peer(world.manager, record("t1"));
    // 29000 ms is just inside the lifetime of 30 seconds, and the further 1500 ms bring the total
    // to 30500, just past it.
    world.pass(29000);
    EXPECT_EQ(world.manager.world().stored_peers.size(), 1U);
    world.pass(1500);
    EXPECT_TRUE(world.manager.world().stored_peers.empty());
}

TEST_F(StoreTest, TakenOnceAndRenewedOnRequest) {
    store_persistent_peer(world.manager, record("t1"));
    store_persistent_peer(world.manager, record("t2"));
    // The last argument asks for a new token. The record stays the same, as its user id shows, but
    // the token it was stored under no longer names it.
    auto taken = take_persistent_peer(world.manager, "t2", true);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->user_id, "user-t2");
    EXPECT_NE(taken->token, "t2");
    EXPECT_EQ(taken->token.size(), kTokenLength);
    // Taking removes the record, so a second attempt with the old token gets nothing.
    EXPECT_FALSE(take_persistent_peer(world.manager, "t2", false));
    auto kept = take_persistent_peer(world.manager, "t1", false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->token, "t1");
}

// The timer of the first storing must not remove the record of the second, although both carry the
// same token.
TEST_F(StoreTest, StoringAgainStartsAFreshLifetime) {
    store_persistent_peer(world.manager, record("t1"));
    world.pass(20000);
    // The client came back (token kept, as on a game server) and left again.
    auto back = take_persistent_peer(world.manager, "t1", false);
    ASSERT_TRUE(back);
    store_persistent_peer(world.manager, std::move(back));
    // 20000 + 15000 = 35000 ms since the first storing, but 15000 since the second, so the record
    // must still be there.
    world.pass(15000);  // the first storing's expiry has passed
    EXPECT_EQ(world.manager.world().stored_peers.size(), 1U);
    // Now 31000 ms have passed since the second storing, and its own expiry takes the record.
    world.pass(16000);
    EXPECT_TRUE(world.manager.world().stored_peers.empty());
}

TEST_F(StoreTest, RecordsWithoutAppAreDroppedAndOpenedGamesReleased) {
    auto orphan = record("t0");
    orphan->app.reset();
    store_persistent_peer(world.manager, std::move(orphan));
    EXPECT_TRUE(world.manager.world().stored_peers.empty());

    auto lobby = world.app()->get_lobby("", 0);
    auto opened = lobby->create_game("open", "", false).game;
    // The exists flag decides what storing does with pending_game: the reference to an opened game
    // is let go, while a game not yet opened stays referenced by the record.
    opened->exists = true;
    auto pending = lobby->create_game("pending", "", false).game;
    auto a = record("ta");
    a->pending_game = opened;
    auto b = record("tb");
    b->pending_game = pending;
    store_persistent_peer(world.manager, std::move(a));
    store_persistent_peer(world.manager, std::move(b));
    const auto& stored = world.manager.world().stored_peers;
    // Reading by index relies on records being kept in the order they were stored, "ta" and then
    // "tb".
    EXPECT_EQ(stored[0].record->pending_game, nullptr);
    EXPECT_EQ(stored[1].record->pending_game, pending);
}

TEST_F(StoreTest, StoredRecordsCountAsPeersOfTheirApp) {
    auto app = world.app();
    store_persistent_peer(world.manager, record("t1"));
    auto game = app->get_lobby("", 0)->create_game("g", "", false).game;
    auto client = WorldHarness::peer("p");
    game->make_actor(client);
    // One is the stored record "t1" and the other is the actor of "p". The client variable has to
    // stay in scope, since an actor whose peer is gone is dead.
    EXPECT_EQ(app->peer_count(), 2U);
    EXPECT_EQ(app->game_count(), 1U);
}

TEST_F(StoreTest, TransferCarriesTheLocationOrTheApp) {
    auto plain = record("t1");
    auto message = persistent_transfer_message(*plain);
    EXPECT_EQ(message.code, kPersistentTransferKind);
    EXPECT_EQ(message.parameters.find_parameter(param::kToken), Value("t1"));
    EXPECT_EQ(message.parameters.find_parameter(param::kApplicationId), Value("demo"));
    EXPECT_EQ(message.parameters.find_parameter(param::kAppVersion), Value("1.0"));
    EXPECT_FALSE(message.parameters.contains(param::kGameId));

    GameLocation location{"demo", "1.0", "lobby", 3, "room", "10.0.0.1:5056"};
    plain->assign_location(location);
    message = persistent_transfer_message(*plain);
    EXPECT_EQ(message.parameters.find_parameter(param::kGameId), Value("room"));
    EXPECT_EQ(message.parameters.find_parameter(param::kLobbyType), Value(std::uint8_t{3}));
    EXPECT_EQ(message.parameters.find_parameter(param::kAddress), Value("10.0.0.1:5056"));

    // A received transfer lands in the store with its location.
    receive_persistent_transfer(world.manager, message);
    auto received = take_persistent_peer(world.manager, "t1", false);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->location.lobby_name, "lobby");
    EXPECT_EQ(received->location.game_id, "room");
    EXPECT_EQ(received->app, plain->app);
}

TEST(PersistentRecord, AssigningItsOwnLocationKeepsTheTexts) {
    PeerPersistent record;
    record.assign_location({"app", "v", "lobby", 1, "game", "addr"});
    // Source and target are the same object, so the texts must be read out before the record's
    // storage is overwritten.
    record.assign_location(record.location);
    EXPECT_EQ(record.location.app_id, "app");
    EXPECT_EQ(record.location.address, "addr");
    // The storage is the five texts run together in order, without separators and without the
    // numeric lobby type.
    EXPECT_EQ(record.location_storage, "appvlobbygameaddr");
}

TEST(Identifiers, TokensAndUserIdsUseTheirAlphabets) {
    // The identifiers are generated, so one sample could miss a stray character; repeating the
    // check makes that less likely.
    for (int i = 0; i < 50; ++i) {
        const auto token = make_token();
        ASSERT_EQ(token.size(), kTokenLength);
        EXPECT_EQ(token.find_first_not_of(
                      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"),
                  std::string::npos);
        const auto user = random_user_id();
        ASSERT_EQ(user.size(), kUserIdLength);
        // User ids use upper-case hexadecimal digits, a narrower alphabet than that of tokens.
        EXPECT_EQ(user.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    }
    EXPECT_NE(make_token(), make_token());
}

}  // namespace
}  // namespace server::testing
