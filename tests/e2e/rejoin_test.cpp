// A dropped player keeps its seat in a game with a player TTL: its actor goes
// inactive (the others hear of it), collects the reliable events it misses,
// and its player comes back into the same actor with a rejoin, or takes it
// over from a connection that is still open. Its time runs out on schedule.
// A game without a player TTL behaves as it always did.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game_client.hpp"
#include "game_room.hpp"
#include "test_client.hpp"

namespace tarko::e2e {
namespace {

using ser::ParameterMap;
using ser::Value;

constexpr std::int32_t kLongTtlMs = 30000;

ser::OperationRequestMessage raise(std::uint8_t code, ParameterMap more = {}) {
    more[param::kCode] = Value(code);
    return request(operation::kRaiseEvent, std::move(more));
}

// The next event of `client` with `code`, skipping none.
ReceivedEvent next_of(GameClient& client, std::uint8_t code, const std::string& who) {
    const auto event = client.next_event();
    EXPECT_TRUE(event) << who << " waited for event " << int(code);
    if (!event)
        return {};
    EXPECT_EQ(event->event.code, code) << who;
    return *event;
}

bool is_inactive_leave(const ReceivedEvent& event) {
    return event.event.code == event_code::kLeave &&
           event.event.parameters.find_parameter(param::kIsInactive) == Value(true);
}

class RejoinTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.started()); }

    // `user` authenticated at the game server and entered `room` with
    // `join_mode`; the answer (nullopt when none came).
    std::optional<ser::OperationResponseMessage> enter(std::unique_ptr<GameClient>& client,
                                                      const std::string& user,
                                                      std::uint8_t join_mode,
                                                      ParameterMap extra = {},
                                                      const std::string& room = "room") {
        // The old client goes first, and nobody is left servicing it.
        client.reset();
        keep_companions();
        client = std::make_unique<GameClient>(server.game_port(), 8, companions());
        keep_companions();
        if (!client->ready())
            return std::nullopt;
        extra[param::kCreateIfNotExists] = Value(join_mode);
        const auto answer =
            client->authenticate_and_enter(room, operation::kJoinGame, std::move(extra), user);
        if (answer && answer->return_code == return_code::kOk)
            client->actor_number =
                *answer->parameters.find_parameter(param::kActorNo).get_if<std::int32_t>();
        return answer;
    }

    // ann opens `room` with the player TTL, bob and cid join; everybody's
    // join events are read.
    void three_in_a_room(std::int32_t player_ttl_ms) {
        ASSERT_EQ(enter(ann, "ann", join_mode::kCreateIfMissing,
                        {{param::kPlayerTTL, Value(player_ttl_ms)}})
                      ->return_code,
                  return_code::kOk);
        ASSERT_EQ(enter(bob, "bob", join_mode::kJoinOnly)->return_code, return_code::kOk);
        ASSERT_EQ(enter(cid, "cid", join_mode::kJoinOnly)->return_code, return_code::kOk);
        for (int i = 0; i < 3; ++i)
            next_of(*ann, event_code::kJoin, "ann");
        for (int i = 0; i < 2; ++i)
            next_of(*bob, event_code::kJoin, "bob");
        next_of(*cid, event_code::kJoin, "cid");
    }

    // The players still here, serviced while one of them waits.
    std::vector<GameClient*> companions() {
        std::vector<GameClient*> list;
        for (auto* client : {ann.get(), bob.get(), cid.get()}) {
            if (client != nullptr)
                list.push_back(client);
        }
        return list;
    }
    void keep_companions() {
        for (auto* client : {ann.get(), bob.get(), cid.get()}) {
            if (client != nullptr)
                client->companions = companions();
        }
    }

    GameServerUnderTest server;
    std::unique_ptr<GameClient> ann, bob, cid;
};

// cid's socket just closes; after the transport's time-out the others see
// it go inactive. What they raise meanwhile waits for it; it comes back
// with a rejoin into the same actor and properties, gets the cache, then
// exactly the reliable events it missed, in order.
TEST_F(RejoinTest, AVanishedPlayerComesBackIntoItsSeatWithWhatItMissed) {
    three_in_a_room(kLongTtlMs);
    ASSERT_TRUE(cid->send(request(operation::kSetProperties,
                                  {{param::kActorNo, Value(cid->actor_number)},
                                   {param::kProperties, table({{Value("colour"), Value("red")}})}})));
    next_of(*ann, event_code::kPropertiesChanged, "ann");
    next_of(*bob, event_code::kPropertiesChanged, "bob");
    // Cached before cid goes: a joiner's cache.
    ASSERT_TRUE(ann->send(raise(10, {{param::kCache, Value(cache_option::kAdd)}})));
    next_of(*bob, 10, "bob");
    next_of(*cid, 10, "cid");
    const std::int32_t cid_number = cid->actor_number;

    cid.reset();  // vanishes: the server learns it by its time-out
    keep_companions();
    // Raised before the server knows: sent to a connection that is gone,
    // never acknowledged, so missed as well.
    for (std::int32_t i = 1; i <= 2; ++i)
        ASSERT_TRUE(ann->send(raise(19, {{param::kData, Value(i)}})));
    for (int i = 0; i < 2; ++i)
        next_of(*bob, 19, "bob");
    const auto gone = ann->next_event(std::chrono::seconds(20));
    ASSERT_TRUE(gone);
    EXPECT_TRUE(is_inactive_leave(*gone));
    EXPECT_EQ(gone->sender(), cid_number);
    EXPECT_TRUE(is_inactive_leave(next_of(*bob, event_code::kLeave, "bob")));

    for (std::uint8_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(ann->send(raise(20, {{param::kData, Value(std::int32_t{i})}})));
    // Unreliable: not kept for the absent.
    ASSERT_TRUE(ann->send(raise(21), 0, enet::DeliveryMode::Unreliable));
    // bob raises only once ann's events have reached the room: two senders'
    // events have no order of their own.
    for (int i = 0; i < 3; ++i)
        next_of(*bob, 20, "bob");
    next_of(*bob, 21, "bob");
    ASSERT_TRUE(bob->send(raise(22, {{param::kCache, Value(cache_option::kAdd)}})));
    next_of(*ann, 22, "ann");

    const auto back = enter(cid, "cid", join_mode::kRejoinOnly);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->return_code, return_code::kOk) << back->debug_message.value_or("");
    EXPECT_EQ(cid->actor_number, cid_number);
    EXPECT_FALSE(back->parameters.contains(param::kMissedEventsDropped));
    keep_companions();
    // The others see it join again under its old number, with its properties.
    for (auto* other : {ann.get(), bob.get()}) {
        const auto join = next_of(*other, event_code::kJoin, "a player in the room");
        EXPECT_EQ(join.event.parameters.find_parameter(param::kActorNo), Value(cid_number));
        EXPECT_EQ(join.event.parameters.find_parameter(param::kActorProperties),
                  table({{Value("colour"), Value("red")}}));
    }
    // Its own join event, the cache as it was when it left, then what it
    // missed in the order it was raised; none twice, nothing unreliable.
    next_of(*cid, event_code::kJoin, "cid");
    next_of(*cid, 10, "cid");
    for (std::int32_t i = 1; i <= 2; ++i) {
        const auto unacknowledged = next_of(*cid, 19, "cid");
        EXPECT_EQ(unacknowledged.event.parameters.find_parameter(param::kData), Value(i));
    }
    for (std::int32_t i = 1; i <= 3; ++i) {
        const auto missed = next_of(*cid, 20, "cid");
        EXPECT_EQ(missed.event.parameters.find_parameter(param::kData), Value(i));
    }
    next_of(*cid, 22, "cid");
    ASSERT_TRUE(ann->send(raise(23, {{param::kReceiverGroup, Value(receiver_group::kAll)}})));
    next_of(*cid, 23, "cid");
    EXPECT_EQ(cid->pending_events(), 0U);
}

// A rejoin with nobody's seat to go back to is refused, each case with its
// code; a rejoin never opens a game.
TEST_F(RejoinTest, ARejoinWithoutASeatIsRefused) {
    three_in_a_room(1500);
    ASSERT_TRUE(cid->call(request(operation::kLeave, {{param::kIsInactive, Value(true)}})));
    next_of(*ann, event_code::kLeave, "ann");
    next_of(*bob, event_code::kLeave, "bob");
    std::unique_ptr<GameClient> other;
    const struct {
        const char* name;
        std::string user;
        std::string room;
        std::uint8_t mode;
        std::int16_t code;
    } rows[] = {
        {"a user who never played here", "dan", "room", join_mode::kRejoinOnly,
         return_code::kNoInactiveActor},
        {"another user than the inactive one", "eve", "room", join_mode::kRejoinOnly,
         return_code::kNoInactiveActor},
        {"a rejoin into a missing game", "cid", "nowhere", join_mode::kRejoinOnly,
         return_code::kGameDoesNotExist},
        {"a rejoin-or-join into a missing game", "cid", "nowhere", join_mode::kRejoinOrJoin,
         return_code::kGameDoesNotExist},
    };
    for (const auto& row : rows) {
        const auto answer = enter(other, row.user, row.mode, {}, row.room);
        ASSERT_TRUE(answer) << row.name;
        EXPECT_EQ(answer->return_code, row.code) << row.name;
    }
    // Past its time the seat is gone; its player hears that it expired.
    const auto left = next_of(*ann, event_code::kLeave, "ann");
    EXPECT_FALSE(left.event.parameters.contains(param::kIsInactive));
    next_of(*bob, event_code::kLeave, "bob");
    const auto late = enter(other, "cid", join_mode::kRejoinOnly);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->return_code, return_code::kInactiveActorExpired);
}

// The old connection is still open (a phone changed networks): the new one
// takes the actor over, the old one is disconnected, and the room sees
// neither a leave nor a join.
TEST_F(RejoinTest, ANewConnectionTakesTheActorOverFromTheOldOne) {
    three_in_a_room(kLongTtlMs);
    // bob's old path goes silent (nobody services that client from here on)
    // while an event is sent to it: the new connection gets it.
    std::unique_ptr<GameClient> old_bob = std::move(bob);
    const std::int32_t number = old_bob->actor_number;
    keep_companions();
    ASSERT_TRUE(ann->send(raise(31, {{param::kData, Value(std::int32_t{7})}})));
    next_of(*cid, 31, "cid");
    const auto answer = enter(bob, "bob", join_mode::kRejoinOrJoin);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->return_code, return_code::kOk);
    EXPECT_EQ(bob->actor_number, number);
    const auto unacknowledged = next_of(*bob, 31, "bob");
    EXPECT_EQ(unacknowledged.event.parameters.find_parameter(param::kData),
              Value(std::int32_t{7}));
    EXPECT_TRUE(old_bob->wait_told_to_leave());
    old_bob.reset();
    ASSERT_TRUE(ann->send(raise(30, {{param::kReceiverGroup, Value(receiver_group::kAll)}})));
    // Nothing about bob came to ann first, and the new connection plays.
    next_of(*ann, 30, "ann");
    next_of(*bob, 30, "bob");
}

// A player who says it will be back keeps its seat; a game whose players
// are all away stays until the last seat expires, on time.
TEST_F(RejoinTest, AGameOfInactiveActorsLivesUntilItsLastSeatExpires) {
    ASSERT_EQ(enter(ann, "ann", join_mode::kCreateIfMissing,
                    {{param::kPlayerTTL, Value(std::int32_t{1500})}})
                  ->return_code,
              return_code::kOk);
    const auto number = ann->actor_number;
    ASSERT_TRUE(ann->call(request(operation::kLeave, {{param::kIsInactive, Value(true)}})));
    ann.reset();
    const auto back = enter(ann, "ann", join_mode::kRejoinOnly);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->return_code, return_code::kOk);
    EXPECT_EQ(ann->actor_number, number);
    ASSERT_TRUE(ann->call(request(operation::kLeave, {{param::kIsInactive, Value(true)}})));
    ann.reset();
    const auto expired = server.process().wait_for_line(
        fmt::format("Inactive actor {} of game 'room' expired", number));
    ASSERT_TRUE(expired);
    EXPECT_TRUE(server.process().wait_for_line("Game 'room' in app 'demo' is being deleted"));
}

// The backlog keeps the newest events within its bound; the answer to the
// rejoin says how many it dropped.
TEST_F(RejoinTest, AnOverflowingBacklogKeepsTheNewestAndSaysHowManyWent) {
    three_in_a_room(kLongTtlMs);
    ASSERT_TRUE(cid->call(request(operation::kLeave, {{param::kIsInactive, Value(true)}})));
    next_of(*ann, event_code::kLeave, "ann");
    next_of(*bob, event_code::kLeave, "bob");
    constexpr std::int32_t kRaised = 1010;  // the default bound is 1,000 events
    // In batches that bob receives before the next one: a client is held to
    // a rate of commands, and a burst beyond the transport's window comes
    // again, counting twice.
    constexpr std::int32_t kBatch = 101;
    for (std::int32_t first = 0; first < kRaised; first += kBatch) {
        for (std::int32_t i = first; i < first + kBatch; ++i)
            ASSERT_TRUE(ann->send(raise(40, {{param::kData, Value(i)}})));
        for (std::int32_t i = first; i < first + kBatch; ++i)
            ASSERT_EQ(next_of(*bob, 40, "bob").event.code, 40);
    }
    const auto back = enter(cid, "cid", join_mode::kRejoinOnly);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->return_code, return_code::kOk);
    EXPECT_EQ(back->parameters.find_parameter(param::kMissedEventsDropped),
              Value(std::int32_t{kRaised - 1000}));
    next_of(*cid, event_code::kJoin, "cid");
    const auto first = next_of(*cid, 40, "cid");
    EXPECT_EQ(first.event.parameters.find_parameter(param::kData), Value(kRaised - 1000));
}

// Without a player TTL a leaving player is gone at once, as always: the
// leave event says nothing of a seat and there is none to go back to.
TEST_F(RejoinTest, WithoutAPlayerTtlALeaverIsGoneAsAlways) {
    three_in_a_room(0);
    const auto number = cid->actor_number;
    ASSERT_TRUE(cid->call(request(operation::kLeave, {{param::kIsInactive, Value(true)}})));
    const auto left = next_of(*ann, event_code::kLeave, "ann");
    EXPECT_FALSE(left.event.parameters.contains(param::kIsInactive));
    EXPECT_EQ(numbers_of(left.event.parameters, param::kActorList),
              (std::vector<std::int32_t>{ann->actor_number, bob->actor_number}));
    const auto back = enter(cid, "cid", join_mode::kRejoinOnly);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->return_code, return_code::kNoInactiveActor);
    const auto again = enter(cid, "cid", join_mode::kJoinOnly);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->return_code, return_code::kOk);
    EXPECT_NE(cid->actor_number, number);
}

}  // namespace
}  // namespace tarko::e2e
