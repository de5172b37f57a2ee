// The game server through real connections: entering rooms, join and leave
// events, properties with compare-and-set, raised events with every receiver
// form, interest groups, the event cache and late joiners, mixed protocols,
// encryption, and the refusals.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "game_client.hpp"
#include "game_room.hpp"
#include "test_client.hpp"

namespace tarko::e2e {
namespace {

using ser::ParameterMap;
using ser::Value;
using Ints = std::vector<std::int32_t>;

// Marks the end of what a test expects. No test may raise 99 for another purpose, and it has to
// stay at or below 220, since higher codes are refused.
constexpr std::uint8_t kMarker = 99;

ser::OperationRequestMessage raise(ParameterMap parameters) {
    return request(operation::kRaiseEvent, std::move(parameters));
}

// Raises the marker event to everybody on `channel`; receivers that see the
// marker next got nothing else in between on that channel.
void send_marker(GameClient& from, std::uint8_t channel = 0) {
    // Receiver group 1 includes the sender, so the raising client can read its own marker too. A
    // failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(from.send(
        raise({{param::kCode, Value(kMarker)}, {param::kReceiverGroup, Value(std::uint8_t{1})}}),
        channel));
}

void expect_marker_next(GameClient& client, const std::string& who) {
    // Proves an absence without sleeping: an unwanted event queued earlier is popped here in place
    // of the marker and fails the comparison.
    const auto event = client.next_event();
    ASSERT_TRUE(event) << who;
    EXPECT_EQ(event->event.code, kMarker) << who << " got event " << int(event->event.code);
}

// Reads the next event, which must have `code`.
ReceivedEvent expect_event(GameClient& client, std::uint8_t code, const std::string& who = "") {
    // The event is consumed even when its code is wrong. On a timeout the failure is recorded and
    // a default event returned, so callers can go on reading it; its sender() is then -1.
    const auto event = client.next_event();
    EXPECT_TRUE(event) << who << " waited for event " << int(code);
    if (!event)
        return {};
    EXPECT_EQ(event->event.code, code) << who;
    return *event;
}

class GameServerTest : public ::testing::Test {
protected:
    // Each test gets a new fixture and with it a new server process, so rooms and actor numbers
    // never carry over between tests.
    void SetUp() override { ASSERT_TRUE(server.started()); }

    // Three clients in `room`, their join events read.
    void enter_three(ParameterMap extra = {}) {
        a = server.enter("room", extra);
        ASSERT_TRUE(a);
        expect_event(*a, event_code::kJoin);
        b = server.enter("room", extra);
        ASSERT_TRUE(b);
        expect_event(*a, event_code::kJoin);
        expect_event(*b, event_code::kJoin);
        c = server.enter("room", extra);
        ASSERT_TRUE(c);
        for (auto* client : {a.get(), b.get(), c.get()})
            expect_event(*client, event_code::kJoin);
    }

    // Declared before the clients, so it is destroyed after them and the process outlives their
    // connections.
    GameServerUnderTest server;
    std::unique_ptr<GameClient> a, b, c;
};

TEST_F(GameServerTest, EnteringAnnouncesEveryActorWithTheActorList) {
    a = std::make_unique<GameClient>(server.game_port());
    ASSERT_TRUE(a->ready());
    const auto opened = a->authenticate_and_enter(
        "room", operation::kCreateGame,
        {{param::kActorProperties, table({{Value("name"), Value("ann")}})}});
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->return_code, return_code::kOk) << opened->debug_message.value_or("");
    EXPECT_EQ(opened->parameters.find_parameter(param::kActorNo), Value(1));
    EXPECT_EQ(numbers_of(opened->parameters, param::kActorList), Ints{1});
    EXPECT_TRUE(opened->parameters.find_parameter(param::kGameFlags).get_if<std::int32_t>());
    EXPECT_TRUE(
        opened->parameters.find_parameter(param::kGameProperties).get_if<ser::HashtablePtr>());
    // Nobody was there before.
    const auto* before =
        opened->parameters.find_parameter(param::kActorProperties).get_if<ser::HashtablePtr>();
    ASSERT_TRUE(before && *before);
    EXPECT_TRUE((*before)->empty());
    const auto own_join = expect_event(*a, event_code::kJoin);
    EXPECT_EQ(own_join.sender(), 1);
    EXPECT_EQ(numbers_of(own_join.event.parameters, param::kActorList), Ints{1});

    b = std::make_unique<GameClient>(server.game_port());
    ASSERT_TRUE(b->ready());
    const auto joined = b->authenticate_and_enter("room", operation::kJoinGame);
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->return_code, return_code::kOk) << joined->debug_message.value_or("");
    EXPECT_EQ(joined->parameters.find_parameter(param::kActorNo), Value(2));
    EXPECT_EQ(numbers_of(joined->parameters, param::kActorList), (Ints{1, 2}));
    // The newcomer learns the properties of those present.
    const auto* present =
        joined->parameters.find_parameter(param::kActorProperties).get_if<ser::HashtablePtr>();
    ASSERT_TRUE(present && *present);
    ASSERT_EQ((*present)->size(), 1U);
    EXPECT_EQ((*present)->at(Value(1)), table({{Value("name"), Value("ann")}}));

    for (auto* client : {a.get(), b.get()}) {
        const auto join = expect_event(*client, event_code::kJoin);
        EXPECT_EQ(join.sender(), 2);
        EXPECT_EQ(join.event.parameters.find_parameter(param::kActorNo), Value(2));
        EXPECT_EQ(numbers_of(join.event.parameters, param::kActorList), (Ints{1, 2}));
        EXPECT_TRUE(join.event.parameters.contains(param::kActorProperties));
        EXPECT_EQ(join.channel, 0);
        EXPECT_EQ(join.mode, enet::DeliveryMode::Reliable);
    }

    c = server.enter("room");
    ASSERT_TRUE(c);
    for (auto* client : {a.get(), b.get(), c.get()})
        EXPECT_EQ(numbers_of(expect_event(*client, event_code::kJoin).event.parameters,
                             param::kActorList),
                  (Ints{1, 2, 3}));
}

TEST_F(GameServerTest, EnteringTwiceIsRefused) {
    a = server.enter("room");
    ASSERT_TRUE(a);
    const auto again = a->call(request(operation::kJoinGame, {{param::kGameId, Value("room")}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->return_code, return_code::kNotAllowed);
    EXPECT_EQ(again->debug_message, "Must join first");
}

TEST_F(GameServerTest, SuppressedRoomEventsHideJoinsLeavesAndTheActorList) {
    a = server.enter("quiet", {{param::kGameFlags, Value(std::int32_t{0x04})}});
    ASSERT_TRUE(a);
    b = std::make_unique<GameClient>(server.game_port());
    ASSERT_TRUE(b->ready());
    // A later joiner's options do not change the game.
    const auto joined = b->authenticate_and_enter("quiet", operation::kJoinGame,
                                                  {{param::kGameFlags, Value(std::int32_t{0})},
                                                   {param::kPlayerTTL, Value(std::int32_t{777})}});
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->return_code, return_code::kOk);
    EXPECT_FALSE(joined->parameters.contains(param::kActorList));
    EXPECT_EQ(joined->parameters.find_parameter(param::kGameFlags), Value(std::int32_t{0x04}));
    const auto* props =
        joined->parameters.find_parameter(param::kGameProperties).get_if<ser::HashtablePtr>();
    ASSERT_TRUE(props && *props);
    EXPECT_EQ((*props)->at(Value(game_keys::kPlayerTtl)), Value(std::int32_t{0}));
    b->disconnect();
    send_marker(*a);
    expect_marker_next(*a, "a");
}

TEST_F(GameServerTest, GameFlagsShapeJoinAndPropertyEvents) {
    // 0x08 publishes user ids, 0x20 tells the sender of its own property
    // changes too, 0x40 leaves actor properties out of join events.
    a = server.enter("flags", {{param::kGameFlags, Value(std::int32_t{0x08 | 0x20 | 0x40})}});
    ASSERT_TRUE(a);
    EXPECT_FALSE(
        expect_event(*a, event_code::kJoin).event.parameters.contains(param::kActorProperties));
    b = std::make_unique<GameClient>(server.game_port());
    ASSERT_TRUE(b->ready());
    const auto joined = b->authenticate_and_enter("flags", operation::kJoinGame, {}, "bob");
    ASSERT_TRUE(joined);
    ASSERT_EQ(joined->return_code, return_code::kOk);
    expect_event(*a, event_code::kJoin);
    expect_event(*b, event_code::kJoin);
    ASSERT_EQ(a->call(request(operation::kSetProperties,
                              {{param::kProperties, table({{Value("k"), Value(1)}})}}))
                  ->return_code,
              0);
    expect_event(*a, event_code::kPropertiesChanged, "a");
    expect_event(*b, event_code::kPropertiesChanged, "b");
    // a's user id was published among its actor properties, which the
    // join answer of b lists.
    const auto* present =
        joined->parameters.find_parameter(param::kActorProperties).get_if<ser::HashtablePtr>();
    ASSERT_TRUE(present && *present);
    const auto& of_a = (*present)->at(Value(1));
    const auto* props = of_a.get_if<ser::HashtablePtr>();
    ASSERT_TRUE(props && *props);
    const auto* user_id = (*props)->at(Value(actor_keys::kUserId)).get_if<std::string>();
    ASSERT_TRUE(user_id);
    EXPECT_EQ(user_id->size(), 32U);
}

TEST_F(GameServerTest, PropertiesWithAndWithoutBroadcast) {
    enter_three();
    // Game properties, broadcast by default to the others only.
    auto answer = a->call(request(operation::kSetProperties,
                                  {{param::kProperties, table({{Value("map"), Value(6)}})}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->return_code, return_code::kOk);
    for (auto* client : {b.get(), c.get()}) {
        const auto changed = expect_event(*client, event_code::kPropertiesChanged);
        EXPECT_EQ(changed.sender(), 1);
        EXPECT_EQ(changed.event.parameters.find_parameter(param::kProperties),
                  table({{Value("map"), Value(6)}}));
        EXPECT_FALSE(changed.event.parameters.contains(param::kTargetActorNo));
    }
    // Without broadcast: answered, nobody told.
    answer = a->call(
        request(operation::kSetProperties, {{param::kProperties, table({{Value("map"), Value(7)}})},
                                            {param::kBroadcast, Value(false)}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->return_code, return_code::kOk);
    // Actor properties name their actor.
    answer = b->call(request(
        operation::kSetProperties,
        {{param::kProperties, table({{Value("hp"), Value(3)}})}, {param::kActorNo, Value(3)}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->return_code, return_code::kOk);
    for (auto* client : {a.get(), c.get()}) {
        const auto changed = expect_event(*client, event_code::kPropertiesChanged);
        EXPECT_EQ(changed.sender(), 2);
        EXPECT_EQ(changed.event.parameters.find_parameter(param::kTargetActorNo), Value(3));
    }
    send_marker(*a);
    for (auto* client : {a.get(), b.get(), c.get()})
        expect_marker_next(*client, "client");
}

// One compare-and-set attempt. An actor_no of 0 addresses the game's own properties, any other
// number that actor's. The name labels failures.
struct CompareAndSetCase {
    std::string name;
    std::int32_t actor_no;
    Value expected;
    std::int16_t return_code;
};

TEST_F(GameServerTest, CompareAndSet) {
    enter_three();
    // Game property "score" = 6; actor 2 property "hp" = 6.
    ASSERT_EQ(a->call(request(operation::kSetProperties,
                              {{param::kProperties, table({{Value("score"), Value(6)}})},
                               {param::kBroadcast, Value(false)}}))
                  ->return_code,
              0);
    ASSERT_EQ(a->call(request(operation::kSetProperties,
                              {{param::kProperties, table({{Value("hp"), Value(6)}})},
                               {param::kActorNo, Value(2)},
                               {param::kBroadcast, Value(false)}}))
                  ->return_code,
              0);
    const std::vector<CompareAndSetCase> cases = {
        {"GameMismatch", 0, table({{Value("score"), Value(5)}}), -2},
        {"GameAbsentKey", 0, table({{Value("none"), Value(1)}}), -2},
        {"GameWellKnownMismatch", 0, table({{Value(game_keys::kIsOpen), Value(false)}}),
         return_code::kInvalidOperation},
        {"GameMatch", 0, table({{Value("score"), Value(6)}}), 0},
        {"ActorMismatch", 2, table({{Value("hp"), Value(5)}}), -2},
        {"ActorMissing", 9, table({{Value("hp"), Value(6)}}), -2},
        {"ActorMatch", 2, table({{Value("hp"), Value(6)}}), 0},
    };
    for (const auto& row : cases) {
        const auto answer = a->call(request(operation::kSetProperties,
                                            {{param::kProperties, table({{Value("x"), Value(1)}})},
                                             {param::kExpectedValues, row.expected},
                                             {param::kActorNo, Value(row.actor_no)}}));
        ASSERT_TRUE(answer) << row.name;
        EXPECT_EQ(answer->return_code, row.return_code) << row.name;
        if (row.return_code == return_code::kOk) {
            EXPECT_EQ(expect_event(*b, event_code::kPropertiesChanged, row.name)
                          .event.parameters.find_parameter(param::kProperties),
                      table({{Value("x"), Value(1)}}));
        }
    }
    // Only the successful changes produced events.
    send_marker(*a);
    expect_marker_next(*b, "b");
    // A failed compare changed nothing.
    const auto check = a->call(request(
        operation::kSetProperties, {{param::kProperties, table({})},
                                    {param::kExpectedValues, table({{Value("score"), Value(6)}})},
                                    {param::kBroadcast, Value(false)}}));
    ASSERT_TRUE(check);
    EXPECT_EQ(check->return_code, return_code::kOk);
}

TEST_F(GameServerTest, ChangingAnActorThatIsNotThereIsRefused) {
    enter_three();
    const auto answer = a->call(request(
        operation::kSetProperties,
        {{param::kProperties, table({{Value("x"), Value(1)}})}, {param::kActorNo, Value(42)}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->return_code, return_code::kInvalidOperation);
    send_marker(*a);
    expect_marker_next(*b, "b");
}

// One raise by a, with the clients that must receive it. a entered first and is therefore the
// master client as well as the sender.
struct RaiseCase {
    std::string name;
    ParameterMap parameters;
    bool a_gets, b_gets, c_gets;  // a (actor 1, master) raises unless noted
};

TEST_F(GameServerTest, ReceiversOfRaisedEvents) {
    enter_three();
    // The list {3, 3, 7} must reach c exactly once and ignore the absent actor 7. Naming actor 1
    // in a list delivers to the sender, which the default leaves out, and a list takes precedence
    // over a receiver group given with it.
    const std::vector<RaiseCase> cases = {
        {"DefaultsToOthers", {}, false, true, true},
        {"Others", {{param::kReceiverGroup, Value(std::uint8_t{0})}}, false, true, true},
        {"All", {{param::kReceiverGroup, Value(std::uint8_t{1})}}, true, true, true},
        {"MasterClient", {{param::kReceiverGroup, Value(std::uint8_t{2})}}, true, false, false},
        {"ActorListWithDuplicates",
         {{param::kActorList, Value(Ints{3, 3, 7})}},
         false,
         false,
         true},
        {"ActorListNamingTheSender", {{param::kActorList, Value(Ints{1, 2})}}, true, true, false},
        {"ActorListBeatsGroup",
         {{param::kActorList, Value(Ints{2})}, {param::kReceiverGroup, Value(std::uint8_t{1})}},
         false,
         true,
         false},
    };
    for (const auto& row : cases) {
        // Copied so that the constant row stays untouched. The row's name travels as the event
        // data, so an event left over from another row cannot pass for this one.
        auto parameters = row.parameters;
        parameters[param::kCode] = Value(std::uint8_t{7});
        parameters[param::kData] = Value(row.name);
        ASSERT_TRUE(a->send(raise(parameters)));
        // Closes the row: each client reads at most one event and then the marker, so a second
        // copy or an unwanted delivery fails under this row's name.
        send_marker(*a);
        const std::vector<std::pair<GameClient*, bool>> expected = {
            {a.get(), row.a_gets}, {b.get(), row.b_gets}, {c.get(), row.c_gets}};
        for (const auto& [client, gets] : expected) {
            if (gets) {
                const auto event = expect_event(*client, 7, row.name);
                EXPECT_EQ(event.sender(), 1) << row.name;
                EXPECT_EQ(event.event.parameters.find_parameter(param::kData), Value(row.name));
            }
            expect_marker_next(*client, row.name);
        }
    }
}

TEST_F(GameServerTest, DefaultEventHasCode200AndNoData) {
    enter_three();
    ASSERT_TRUE(b->send(raise({})));
    const auto event = expect_event(*a, event_code::kDefaultRaised);
    EXPECT_EQ(event.sender(), 2);
    EXPECT_FALSE(event.event.parameters.contains(param::kData));
    expect_event(*c, event_code::kDefaultRaised);
}

TEST_F(GameServerTest, ReservedCodesAreRefusedOnTheRequestsChannel) {
    enter_three();
    ASSERT_TRUE(a->send(raise({{param::kCode, Value(std::uint8_t{221})}}), 1));
    const auto refused = a->next_response();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->operation_code, operation::kRaiseEvent);
    EXPECT_EQ(refused->return_code, return_code::kInvalidOperation);
    EXPECT_EQ(refused->debug_message,
              "Not allowed to raise reserved events (codes higher than 220)");
    ASSERT_TRUE(a->send(raise({{param::kCode, Value(std::uint8_t{220})}})));
    expect_event(*b, event_code::kHighestRaisable);
}

TEST_F(GameServerTest, EventsKeepTheSendersChannelAndDeliveryMode) {
    enter_three();
    ASSERT_TRUE(
        a->send(raise({{param::kCode, Value(std::uint8_t{5})}}), 1, enet::DeliveryMode::Reliable));
    auto event = expect_event(*b, 5);
    EXPECT_EQ(event.channel, 1);
    EXPECT_EQ(event.mode, enet::DeliveryMode::Reliable);
    // Empties c's queue. The loop below takes whatever c receives next, and this event would end
    // it with code 5.
    expect_event(*c, 5);
    // Unreliable events may be lost, even on loopback: send until one
    // arrives (bounded).
    std::optional<ReceivedEvent> unreliable;
    // At most 20 tries of 500 ms each, so about 10 seconds in the worst case. b gets copies too,
    // but they are not read.
    for (int attempt = 0; attempt < 20 && !unreliable; ++attempt) {
        ASSERT_TRUE(a->send(raise({{param::kCode, Value(std::uint8_t{6})}}), 1,
                            enet::DeliveryMode::Unreliable));
        unreliable = c->next_event(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(unreliable);
    EXPECT_EQ(unreliable->event.code, 6);
    EXPECT_EQ(unreliable->channel, 1);
    EXPECT_EQ(unreliable->mode, enet::DeliveryMode::Unreliable);
}

TEST_F(GameServerTest, InterestGroups) {
    enter_three();
    // c listens to group 5; b drops every group and then takes only 1.
    c->send(
        request(operation::kChangeGroups, {{param::kAdd, Value(std::vector<std::uint8_t>{5})}}));
    b->send(
        request(operation::kChangeGroups, {{param::kRemove, Value(std::vector<std::uint8_t>{})},
                                           {param::kAdd, Value(std::vector<std::uint8_t>{1})}}));
    // Let both changes land before a raises: c and b raise a marker to a.
    send_marker(*c);
    send_marker(*b);
    for (int i = 0; i < 2; ++i)
        expect_marker_next(*a, "a");
    for (int i = 0; i < 2; ++i) {
        expect_marker_next(*b, "b");
        expect_marker_next(*c, "c");
    }

    ASSERT_TRUE(a->send(raise({{param::kCode, Value(std::uint8_t{8})},
                               {param::kInterestGroup, Value(std::uint8_t{5})},
                               {param::kReceiverGroup, Value(std::uint8_t{1})}})));
    ASSERT_TRUE(a->send(raise({{param::kCode, Value(std::uint8_t{9})},
                               {param::kInterestGroup, Value(std::uint8_t{1})}})));
    // Group 0 events still reach everybody.
    ASSERT_TRUE(a->send(raise({{param::kCode, Value(std::uint8_t{10})}})));
    expect_event(*c, 8, "c");
    expect_event(*c, 10, "c");
    expect_event(*b, 9, "b");
    expect_event(*b, 10, "b");
    send_marker(*a);
    for (auto* client : {a.get(), b.get(), c.get()})
        expect_marker_next(*client, "client");
}

// One history of cached raises and the event codes a newcomer should then receive. Join events are
// not part of the expected list.
struct CacheCase {
    std::string name;
    // Raised by a (actor 1) then b (actor 2), in this order.
    std::vector<ParameterMap> by_a;
    std::vector<ParameterMap> by_b;
    // Tests the link between cached events and their sender. In LeaverEventsGoWithDefaultFlags b
    // caches 2 with option 4 and 3 with option 5, then leaves: 2 disappears with it, while 3 and
    // a's event 1 stay, giving {1, 3}.
    bool b_leaves;  // before the late joiner comes
    // Codes the late joiner receives, in order.
    std::vector<std::uint8_t> flooded;
};

// Builds a raise with a cache option; `code` and `option` overwrite such entries in `more`. As the
// tests use them, 4 caches an event for its sender, 5 caches it for the room, 6 removes the events
// that match, and 7 removes those of departed actors.
ParameterMap cached(std::uint8_t code, std::uint8_t option, ParameterMap more = {}) {
    more[param::kCode] = Value(code);
    more[param::kCache] = Value(option);
    return more;
}

// Joins the room fixture with the case parameter, so each case runs as its own test with its own
// server.
class EventCacheTest : public GameServerTest, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(EventCacheTest, WhatALateJoinerReceives) {
    const auto& p = GetParam();
    a = server.enter("room");
    ASSERT_TRUE(a);
    b = server.enter("room");
    ASSERT_TRUE(b);
    for (const auto& parameters : p.by_a)
        ASSERT_TRUE(a->send(raise(parameters)));
    send_marker(*a);
    while (true) {  // b has seen everything a raised once the marker arrives
        const auto event = b->next_event();
        ASSERT_TRUE(event);
        if (event->event.code == kMarker)
            break;
    }
    for (const auto& parameters : p.by_b)
        ASSERT_TRUE(b->send(raise(parameters)));
    if (p.b_leaves) {
        ASSERT_EQ(b->call(request(operation::kLeave))->return_code, return_code::kOk);
    } else {
        send_marker(*b);
    }
    // a has heard of everything once the leave or the marker arrives.
    while (true) {
        const auto event = a->next_event();
        ASSERT_TRUE(event);
        if (event->event.code == (p.b_leaves ? event_code::kLeave : kMarker))
            break;
    }

    auto late = server.enter("room");
    ASSERT_TRUE(late);
    std::vector<std::uint8_t> received;
    send_marker(*late);
    for (;;) {
        const auto event = late->next_event();
        ASSERT_TRUE(event);
        if (event->event.code == kMarker)
            break;
        if (event->event.code != event_code::kJoin)
            received.push_back(event->event.code);
    }
    EXPECT_EQ(received, p.flooded);
}

// Removal combines filters. In RemoveByCode the cache holds 1, 2, 1, and b's removal of code 1
// takes out both copies although a raised them, leaving {2}. Code 0 matches any code: with the
// actor list {1} it removes what actor 1 cached, and with no other filter everything. Data matches
// when the given entries are contained in it, so {k: 1} removes the event with {k: 1, z: 0} and
// keeps {k: 2}. The names become test names, so they may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Options, EventCacheTest,
    ::testing::Values(
        CacheCase{
            "RelayOnlyOptionsCacheNothing",
            {cached(1, 0), cached(2, 1), cached(3, 2), cached(4, 3), cached(5, 10), cached(6, 13)},
            {},
            false,
            {}},
        CacheCase{
            "AddKeepsCachingOrder", {cached(1, 4), cached(2, 4)}, {cached(3, 4)}, false, {1, 2, 3}},
        CacheCase{"AddWithActorListOrMasterOrInterestIsNotCached",
                  {cached(1, 4, {{param::kActorList, Value(Ints{2})}}),
                   cached(2, 4, {{param::kReceiverGroup, Value(std::uint8_t{2})}}),
                   cached(3, 4, {{param::kInterestGroup, Value(std::uint8_t{3})}})},
                  {},
                  false,
                  {}},
        CacheCase{"LeaverEventsGoWithDefaultFlags",
                  {cached(1, 4)},
                  {cached(2, 4), cached(3, 5)},
                  true,
                  {1, 3}},
        CacheCase{
            "RemoveByCode", {cached(1, 4), cached(2, 4), cached(1, 4)}, {cached(1, 6)}, false, {2}},
        CacheCase{"RemoveBySender",
                  {cached(1, 4)},
                  {cached(2, 4), cached(0, 6, {{param::kActorList, Value(Ints{1})}})},
                  false,
                  {2}},
        CacheCase{
            "RemoveByData",
            {cached(1, 4,
                    {{param::kData, table({{Value("k"), Value(1)}, {Value("z"), Value(0)}})}}),
             cached(2, 4, {{param::kData, table({{Value("k"), Value(2)}})}})},
            {cached(0, 6, {{param::kData, table({{Value("k"), Value(1)}})}})},
            false,
            {2}},
        CacheCase{"RemoveEverything", {cached(1, 4), cached(2, 5)}, {cached(0, 6)}, false, {}},
        CacheCase{"GlobalEventsReachLateJoiners", {cached(4, 5)}, {}, false, {4}}),
    [](const auto& test_info) { return test_info.param.name; });

// Skips events until the marker.
void drain_until_marker(GameClient& client) {
    // Unlike expect_marker_next() this accepts other events on the way. Each wait is bounded, so a
    // marker that never comes fails the assertion instead of hanging.
    for (;;) {
        const auto event = client.next_event();
        ASSERT_TRUE(event);
        if (event->event.code == kMarker)
            return;
    }
}

TEST_F(GameServerTest, AJoinerGetsTheCacheAfterItsJoinEvent) {
    a = server.enter("room");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->send(raise(cached(1, 4))));
    ASSERT_TRUE(a->send(raise(cached(2, 5))));
    b = server.enter("room");
    ASSERT_TRUE(b);
    expect_event(*b, event_code::kJoin);
    EXPECT_EQ(expect_event(*b, 1).sender(), 1);
    EXPECT_EQ(expect_event(*b, 2).sender(), 0);
}

TEST_F(GameServerTest, CacheOfDepartedActorsIsKeptUntilOptionSeven) {
    // Flags 0: a departed actor's events stay in the cache.
    a = server.enter("keep", {{param::kGameFlags, Value(std::int32_t{0})}});
    ASSERT_TRUE(a);
    b = server.enter("keep");
    ASSERT_TRUE(b);
    ASSERT_TRUE(b->send(raise(cached(3, 4))));
    ASSERT_EQ(b->call(request(operation::kLeave))->return_code, return_code::kOk);
    c = server.enter("keep");
    ASSERT_TRUE(c);
    expect_event(*c, event_code::kJoin);
    expect_event(*c, 3);
    ASSERT_TRUE(a->send(raise(cached(0, 7))));
    send_marker(*a);
    drain_until_marker(*a);
    auto late = server.enter("keep");
    ASSERT_TRUE(late);
    expect_event(*late, event_code::kJoin);
    send_marker(*late);
    expect_marker_next(*late, "late");
}

TEST_F(GameServerTest, LeaveHandsTheMasterClientOn) {
    enter_three();
    const auto answer = a->call(request(operation::kLeave));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->return_code, return_code::kOk);
    EXPECT_TRUE(a->wait_disconnected());
    for (auto* client : {b.get(), c.get()}) {
        const auto left = expect_event(*client, event_code::kLeave);
        EXPECT_EQ(left.sender(), 1);
        EXPECT_EQ(left.event.parameters.find_parameter(param::kActorNo), Value(1));
        EXPECT_EQ(numbers_of(left.event.parameters, param::kActorList), (Ints{2, 3}));
        EXPECT_EQ(left.event.parameters.find_parameter(param::kMasterClientId), Value(2));
    }
    // The leaver did not hear of its own leave.
    EXPECT_EQ(a->pending_events(), 0U);
    // Group 2 now means actor 2; a plain leave of a non-master names no master.
    ASSERT_TRUE(c->send(raise({{param::kCode, Value(std::uint8_t{4})},
                               {param::kReceiverGroup, Value(std::uint8_t{2})}})));
    expect_event(*b, 4);
    c->disconnect();
    const auto left = expect_event(*b, event_code::kLeave);
    EXPECT_EQ(left.event.parameters.find_parameter(param::kActorNo), Value(3));
    EXPECT_FALSE(left.event.parameters.contains(param::kMasterClientId));
}

TEST_F(GameServerTest, AVanishedClientIsRemovedAfterTheTransportTimeOut) {
    enter_three();
    c.reset();  // gone without a Disconnect
    // The server gives up on it after the transport's disconnect timeout (a
    // few seconds); a and b keep answering the server's pings meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::optional<ReceivedEvent> left;
    while (!left && std::chrono::steady_clock::now() < deadline) {
        a->service();
        left = b->next_event(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(left);
    EXPECT_EQ(left->event.code, event_code::kLeave);
    EXPECT_EQ(left->event.parameters.find_parameter(param::kActorNo), Value(3));
    EXPECT_EQ(numbers_of(left->event.parameters, param::kActorList), (Ints{1, 2}));
    expect_event(*a, event_code::kLeave);
}

TEST_F(GameServerTest, AnEmptyRoomLivesForItsTtl) {
    // Long enough for a waiting client to come back, short for the test.
    a = server.enter("ttl", {{param::kEmptyRoomTTL, Value(std::int32_t{3000})}});
    ASSERT_TRUE(a);
    b = std::make_unique<GameClient>(server.game_port());
    ASSERT_TRUE(b->ready());
    ASSERT_TRUE(b->authenticate());
    a->disconnect();
    ASSERT_TRUE(server.process().wait_for_line("Removing peer from game"));
    // Within the lifetime the game is still there to join without creating.
    const auto rejoined = b->call(request(operation::kJoinGame, {{param::kGameId, Value("ttl")}}));
    ASSERT_TRUE(rejoined);
    EXPECT_EQ(rejoined->return_code, return_code::kOk) << rejoined->debug_message.value_or("");
    b->disconnect();
    ASSERT_TRUE(server.process().wait_for_line("Game 'ttl' in app 'demo' is being deleted"));
    c = std::make_unique<GameClient>(server.game_port());
    ASSERT_TRUE(c->ready());
    const auto gone =
        c->authenticate_and_enter("ttl", operation::kJoinGame);  // join mode 0: no creating
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->return_code, return_code::kGameDoesNotExist);
    EXPECT_EQ(gone->debug_message, "Game does not exist");
}

TEST_F(GameServerTest, V16AndV18ClientsShareARoom) {
    a = server.enter("mixed", {}, 8);
    ASSERT_TRUE(a);
    b = server.enter("mixed", {}, 6);
    ASSERT_TRUE(b);
    expect_event(*a, event_code::kJoin);
    expect_event(*a, event_code::kJoin);
    expect_event(*b, event_code::kJoin);
    const Value data = table({{Value("pos"), Value(std::vector<std::int32_t>{1, 2})}});
    ASSERT_TRUE(a->send(raise({{param::kCode, Value(std::uint8_t{1})}, {param::kData, data}})));
    ASSERT_TRUE(b->send(raise({{param::kCode, Value(std::uint8_t{2})}, {param::kData, data}})));
    const auto at_b = expect_event(*b, 1);
    EXPECT_EQ(at_b.event.parameters.find_parameter(param::kData), data);
    const auto at_a = expect_event(*a, 2);
    EXPECT_EQ(at_a.event.parameters.find_parameter(param::kData), data);
    EXPECT_EQ(at_a.sender(), 2);
}

TEST_F(GameServerTest, AnEncryptedClientPlays) {
    a = server.enter("secret");
    ASSERT_TRUE(a);
    expect_event(*a, event_code::kJoin);
    TestClient secret(server.game_port());
    ASSERT_TRUE(secret.connected());
    ASSERT_TRUE(secret.exchange_keys());
    const auto auth = secret.call(
        request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")}}), true);
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->return_code, return_code::kOk);
    const auto entered =
        secret.call(request(operation::kJoinGame, {{param::kGameId, Value("secret")}}), true);
    ASSERT_TRUE(entered);
    EXPECT_EQ(entered->return_code, return_code::kOk);
    EXPECT_EQ(expect_event(*a, event_code::kJoin).sender(), 2);
    ASSERT_TRUE(a->send(raise({{param::kCode, Value(std::uint8_t{12})}})));
    for (;;) {
        const auto message = secret.receive();
        ASSERT_TRUE(message);
        const auto* event = std::get_if<ser::EventMessage>(&message->message);
        ASSERT_TRUE(event);
        if (event->code == 12)
            break;
    }
    ASSERT_TRUE(secret.send_request(raise({{param::kCode, Value(std::uint8_t{13})}}), true));
    EXPECT_EQ(expect_event(*a, 13).sender(), 2);
}

// One request that must be refused, with the channel it is sent on and the expected answer. With
// enter_first the client first creates a room named after the case.
struct RefusalCase {
    std::string name;
    bool enter_first;
    ser::OperationRequestMessage request;
    std::uint8_t channel;
    std::int16_t return_code;
    std::string text;
};

TEST_F(GameServerTest, Refusals) {
    const std::vector<RefusalCase> cases = {
        {"SetPropertiesBeforeJoining", false, request(operation::kSetProperties, {}), 0,
         return_code::kNotAllowed, "Must join first"},
        {"RaiseBeforeJoiningOnItsChannel", false, raise({}), 1, return_code::kNotAllowed,
         "Must join first"},
        {"UnknownGameWithoutJoinMode", false,
         request(operation::kJoinGame, {{param::kGameId, Value("nowhere")}}), 0,
         return_code::kGameDoesNotExist, "Game does not exist"},
        {"EnterWithoutGameId", false, request(operation::kCreateGame, {}), 0,
         return_code::kInvalidOperation,
         "Missing required parameter 'GameId' (wire_key=255), expected type string."},
        {"RaiseWithBadCacheOption", true, raise({{param::kCache, Value(std::uint8_t{8})}}), 0,
         return_code::kInvalidOperation, ""},
        {"PropertiesOfTheWrongType", true,
         request(operation::kSetProperties, {{param::kProperties, Value(1)}}), 0,
         return_code::kInvalidOperation, ""},
    };
    for (const auto& row : cases) {
        GameClient client(server.game_port());
        ASSERT_TRUE(client.ready()) << row.name;
        ASSERT_TRUE(client.authenticate()) << row.name;
        if (row.enter_first) {
            const auto entered =
                client.call(request(operation::kCreateGame, {{param::kGameId, Value(row.name)}}));
            ASSERT_TRUE(entered && entered->return_code == return_code::kOk) << row.name;
        }
        ASSERT_TRUE(client.send(row.request, row.channel)) << row.name;
        const auto answer = client.next_response();
        ASSERT_TRUE(answer) << row.name;
        EXPECT_EQ(answer->operation_code, row.request.operation_code) << row.name;
        EXPECT_EQ(answer->return_code, row.return_code) << row.name;
        if (!row.text.empty()) {
            EXPECT_EQ(answer->debug_message, row.text) << row.name;
        } else {
            EXPECT_TRUE(answer->debug_message && !answer->debug_message->empty()) << row.name;
        }
    }
}

TEST_F(GameServerTest, AClosedGameRefusesNewcomers) {
    a = server.enter("closed");
    ASSERT_TRUE(a);
    ASSERT_EQ(
        a->call(request(operation::kSetProperties,
                        {{param::kProperties, table({{Value(game_keys::kIsOpen), Value(false)}})}}))
            ->return_code,
        0);
    b = std::make_unique<GameClient>(server.game_port());
    ASSERT_TRUE(b->ready());
    const auto refused = b->authenticate_and_enter("closed", operation::kJoinGame);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->return_code, return_code::kGameClosed);
    EXPECT_EQ(refused->debug_message, "Game is closed");
    // The refused client may still enter another game.
    const auto other = b->call(request(operation::kCreateGame, {{param::kGameId, Value("open")}}));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->return_code, return_code::kOk);
}

TEST(GameServerAdmission, ARecordWithoutGameIsNotInvited) {
    GameServerUnderTest server(false);
    ASSERT_TRUE(server.started());
    GameClient client(server.game_port());
    ASSERT_TRUE(client.ready());
    const auto auth =
        client.call(request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")}}));
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->return_code, return_code::kOk);
    EXPECT_EQ(auth->parameters.find_parameter(param::kPosition), Value(std::int32_t{0}));
    EXPECT_FALSE(auth->parameters.contains(param::kToken));
    const auto refusal = client.next_response();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->operation_code, operation::kAuthenticate);
    EXPECT_EQ(refusal->return_code, return_code::kNotInvited);
    EXPECT_EQ(refusal->debug_message, "Not invited to any game server");
    EXPECT_TRUE(client.wait_disconnected());
}

TEST(GameServerAdmission, AnUnknownTokenIsRefused) {
    GameServerUnderTest server(false);
    ASSERT_TRUE(server.started());
    GameClient client(server.game_port());
    ASSERT_TRUE(client.ready());
    const auto auth = client.call(
        request(operation::kAuthenticate, {{param::kToken, Value(std::string(32, 'x'))}}));
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->return_code, return_code::kNoPersistentPeer);
    EXPECT_TRUE(client.wait_disconnected());
}

TEST(GameServerAdmission, UnsolicitedEntryIsClosedWithoutTheSetting) {
    GameServerUnderTest server(false);
    ASSERT_TRUE(server.started());
    GameClient client(server.game_port());
    ASSERT_TRUE(client.ready());
    // Not authenticated: entering is not an operation yet.
    const auto answer =
        client.call(request(operation::kCreateGame, {{param::kGameId, Value("room")}}));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->return_code, return_code::kInvalidOperation);
    EXPECT_EQ(answer->debug_message, "Unsupported operation 227");
}

}  // namespace
}  // namespace tarko::e2e
