// Events inside a game: who receives them, how often they are encoded, and
// which cached events the cache operations keep.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ser/gp_binary_v16.hpp"
#include "ser/gp_binary_v18.hpp"
#include "server/game_server/actor_properties.hpp"
#include "server/world/event.hpp"
#include "server/world/event_cache.hpp"
#include "server/world/event_relay.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::ser::Bytes;
using tarko::ser::Hashtable;
using tarko::ser::Value;

// Encodes with GpBinaryV18 under any protocol index and counts the calls.
class CountingProtocol final : public tarko::ser::IProtocol {
public:
    // The index is chosen by the test and is independent of the encoding used, so two instances
    // can claim the same index or one can claim an index of its own.
    explicit CountingProtocol(std::uint8_t index) : index_(index) {}

    std::uint8_t protocol_index() const override { return index_; }
    tarko::ser::Status encode_message_to(
        Bytes& out, const tarko::ser::MessageEnvelope& envelope) const override {
        // Counts whole messages only; encode_value below passes through uncounted.
        ++encodings;
        return inner_.encode_message_to(out, envelope);
    }
    tarko::ser::Result<tarko::ser::MessageEnvelope> decode_message(
        std::span<const std::uint8_t> packet) const override {
        return inner_.decode_message(packet);
    }
    tarko::ser::Status encode_value(Bytes& out, const Value& value,
                                    std::size_t depth) const override {
        return inner_.encode_value(out, value, depth);
    }
    tarko::ser::Result<Value> decode_value(tarko::ser::ValueReader& reader,
                                           std::size_t depth) const override {
        return inner_.decode_value(reader, depth);
    }

    // Mutable because encode_message_to is const in the interface, yet has to record the call.
    mutable int encodings = 0;

private:
    std::uint8_t index_;
    tarko::ser::GpBinaryV18 inner_;
};

// Reads encoded bytes back into an event. If decoding fails or yields another kind of message, the
// failure is recorded and a default event is returned, so the caller's checks fail normally
// instead of dereferencing null.
tarko::ser::EventMessage decoded_event(const tarko::ser::IProtocol& protocol,
                                       std::span<const std::uint8_t> bytes) {
    auto envelope = protocol.decode_message(bytes);
    EXPECT_TRUE(envelope);
    const auto* event =
        envelope ? std::get_if<tarko::ser::EventMessage>(&envelope->message) : nullptr;
    EXPECT_NE(event, nullptr);
    return event ? *event : tarko::ser::EventMessage{};
}

TEST(EventEncoding, OncePerProtocolClassAndNeverAgain) {
    Event event(7, 3, {{param::kActorNo, Value(99)}, {10, Value("x")}});
    event.data = Value(std::int64_t{42});
    CountingProtocol v18(0);
    CountingProtocol other_v18(0);
    CountingProtocol v16_slot(1);

    const auto first = event.get_cached_data(v18);
    ASSERT_TRUE(first);
    const auto again = event.get_cached_data(other_v18);
    ASSERT_TRUE(again);
    EXPECT_EQ(v18.encodings, 1);
    EXPECT_EQ(other_v18.encodings, 0);
    EXPECT_EQ(first->data(), again->data());
    ASSERT_TRUE(event.get_cached_data(v16_slot));
    ASSERT_TRUE(event.get_cached_data(v16_slot));
    EXPECT_EQ(v16_slot.encodings, 1);

    // The sender replaces a 254 among the parameters; the data rides as 245.
    const auto message = decoded_event(v18, *first);
    EXPECT_EQ(message.code, 7);
    EXPECT_EQ(message.parameters.find_parameter(param::kActorNo), Value(3));
    EXPECT_EQ(message.parameters.find_parameter(param::kData), Value(std::int64_t{42}));
    EXPECT_EQ(message.parameters.find_parameter(10), Value("x"));
    EXPECT_EQ(message.parameters.size(), 3U);
}

TEST(EventEncoding, NullDataIsLeftOutAndProtocolsGetTheirOwnBytes) {
    Event event(200, 5);
    tarko::ser::GpBinaryV18 v18;
    tarko::ser::GpBinaryV16 v16;
    const auto for_v18 = event.get_cached_data(v18);
    const auto for_v16 = event.get_cached_data(v16);
    ASSERT_TRUE(for_v18);
    ASSERT_TRUE(for_v16);
    EXPECT_FALSE(std::equal(for_v18->begin(), for_v18->end(), for_v16->begin(), for_v16->end()));
    for (const auto* protocol : {static_cast<const tarko::ser::IProtocol*>(&v18),
                                 static_cast<const tarko::ser::IProtocol*>(&v16)}) {
        const auto bytes = event.get_cached_data(*protocol);
        const auto message = decoded_event(*protocol, *bytes);
        EXPECT_EQ(message.parameters.find_parameter(param::kActorNo), Value(5));
        EXPECT_FALSE(message.parameters.contains(param::kData));
    }
}

TEST(EventEncoding, AnIndexWithoutSlotIsEncodedEveryTime) {
    Event event(1, 1);
    // Index 3 has no place in the event's cache. The bytes are still produced, but nothing is
    // kept, so two requests mean two encodings.
    CountingProtocol odd(3);
    ASSERT_TRUE(event.get_cached_data(odd));
    ASSERT_TRUE(event.get_cached_data(odd));
    EXPECT_EQ(odd.encodings, 2);
}

TEST(EventEncoding, AGlobalCopyBelongsToNobodyAndIsEncodedAfresh) {
    Event event(9, 4);
    tarko::ser::GpBinaryV18 v18;
    ASSERT_TRUE(event.get_cached_data(v18));
    const Event copy = event.global_copy();
    EXPECT_EQ(copy.sender, 0);
    const auto bytes = copy.get_cached_data(v18);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(decoded_event(v18, *bytes).parameters.find_parameter(param::kActorNo), Value(0));
}

// A game with actors 1, 2 and 3; 1 is the master client and only 3 listens
// to interest group 5.
class ReceiverTest : public ::testing::Test {
protected:
    // Actors are numbered in the order they are made, which gives a, b and c the numbers 1, 2 and
    // 3. The tests rely on these numbers.
    ReceiverTest() : game(world.app()->get_lobby("", 0)->create_game("g", "", false).game) {
        for (const char* user : {"a", "b", "c"}) {
            peers.push_back(WorldHarness::peer(user));
            game->make_actor(peers.back());
        }
        game->find_actor(3)->interest_groups.set(5);
    }

    // Keeps the order in which select_receivers returns the actors, so the expected lists must
    // match in order as well as in content.
    std::vector<std::int32_t> receivers_of(const Event& event) {
        std::vector<std::int32_t> numbers;
        for (const Actor* actor : select_receivers(*game, event))
            numbers.push_back(actor->actor_id);
        return numbers;
    }

    // Has to be declared before game: members are initialized in declaration order, and the
    // constructor creates the game through this world.
    WorldHarness world;
    std::shared_ptr<Game> game;
    std::vector<std::shared_ptr<Peer>> peers;
};

struct ReceiverCase {
    std::string name;
    // Holds one of three things: nothing, a receiver group as a byte, or an explicit list of actor
    // numbers.
    Event::Receivers receivers;
    std::uint8_t interest_group;
    std::int32_t sender;
    std::vector<std::int32_t> expected;
};

// The receivers are chosen first, then an interest group other than 0 narrows the choice. For
// targets 1 and 3 with group 5, only 3 has subscribed, so 1 drops out. Being the sender or the
// master client gives no exemption from that filter.
TEST_F(ReceiverTest, Selection) {
    const std::vector<ReceiverCase> cases = {
        {"NothingActsAsOthers", std::monostate{}, 0, 2, {1, 3}},
        {"OthersSkipTheSender", std::uint8_t{0}, 0, 2, {1, 3}},
        {"AllIncludeTheSender", std::uint8_t{1}, 0, 2, {1, 2, 3}},
        {"MasterClientOnly", std::uint8_t{2}, 0, 3, {1}},
        {"TargetsThatArePresent", Event::Targets{3, 7}, 0, 1, {3}},
        {"TargetsMayNameTheSender", Event::Targets{1, 2}, 0, 2, {1, 2}},
        {"InterestGroupFiltersAll", std::uint8_t{1}, 5, 1, {3}},
        {"InterestGroupWithSenderSubscribed", std::uint8_t{1}, 5, 3, {3}},
        {"InterestGroupSkipsTheSenderForOthers", std::uint8_t{0}, 5, 3, {}},
        {"InterestGroupFiltersTheMaster", std::uint8_t{2}, 5, 2, {}},
        {"InterestGroupFiltersTargets", Event::Targets{1, 3}, 5, 2, {3}},
        {"UnknownGroupReachesNobodyBeyondAll", std::uint8_t{1}, 9, 1, {}},
    };
    for (const auto& c : cases) {
        Event event(1, c.sender);
        event.receivers = c.receivers;
        event.interest_group = c.interest_group;
        EXPECT_EQ(receivers_of(event), c.expected) << c.name;
    }
}

TEST_F(ReceiverTest, ActorsWithoutAClientAreSkippedWhenSending) {
    Event event(1, 1);
    event.receivers = receiver_group::kAll;
    // None of the peers has a transport: nothing can be queued, nothing breaks.
    EXPECT_EQ(broadcast_event(*game, event), 0U);
    peers.clear();
    // Selection looks at the actors in the game and not at their clients, so all three are still
    // chosen after the peers are released. Sending then has to skip each of them.
    EXPECT_EQ(select_receivers(*game, event).size(), 3U);
    EXPECT_EQ(broadcast_event(*game, event), 0U);
}

// Code 0, an empty sender list and null data each mean that this criterion is not applied.
struct CacheRemovalCase {
    std::string name;
    std::uint8_t code;
    std::vector<std::int32_t> senders;
    Value data;
    std::vector<std::string> kept;
};

Value table_value(std::initializer_list<std::pair<Value, Value>> entries) {
    auto t = tarko::ser::make_hashtable();
    for (const auto& [key, value] : entries)
        (*t)[key] = value;
    return Value(std::move(t));
}

TEST(EventCache, RemovalCriteria) {
    // Named events: code, sender, data.
    struct Cached {
        std::string name;
        std::uint8_t code;
        std::int32_t sender;
        Value data;
    };
    const std::vector<Cached> cached = {
        {"a", 1, 1, table_value({{Value("k"), Value(1)}, {Value("m"), Value(2)}})},
        {"b", 1, 2, table_value({{Value("k"), Value(1)}})},
        {"c", 2, 1, Value(7)},
        {"d", 2, 0, table_value({{Value("k"), Value(2)}})},
    };
    const std::vector<CacheRemovalCase> cases = {
        {"EverythingWithoutCriteria", 0, {}, Value(), {}},
        {"ByCode", 1, {}, Value(), {"c", "d"}},
        {"BySender", 0, {1}, Value(), {"b", "d"}},
        {"BySenders", 0, {2, 0}, Value(), {"a", "c"}},
        {"ByCodeAndSender", 1, {2}, Value(), {"a", "c", "d"}},
        {"ByData", 0, {}, table_value({{Value("k"), Value(1)}}), {"c", "d"}},
        {"ByDataAllKeys",
         0,
         {},
         table_value({{Value("k"), Value(1)}, {Value("m"), Value(2)}}),
         {"b", "c", "d"}},
        {"DataThatIsNoTableIsNoCriterion", 2, {}, Value(7), {"a", "b"}},
        {"EmptyTableIsNoCriterion", 2, {}, table_value({}), {"a", "b"}},
        {"NothingMatches", 3, {}, Value(), {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        EventCache cache;
        std::vector<std::string> names;
        for (const auto& entry : cached) {
            Event event(entry.code, entry.sender);
            event.data = entry.data;
            // The name rides along as a parameter to identify the survivors.
            event.parameters[1] = Value(entry.name);
            cache.add(std::move(event), 100);
        }
        const auto removed = remove_matching_events(cache, c.code, c.senders, c.data);
        for (const auto& event : cache)
            names.push_back(*event.parameters.find_parameter(1).get_if<std::string>());
        EXPECT_EQ(names, c.kept) << c.name;
        EXPECT_EQ(removed, cached.size() - c.kept.size()) << c.name;
        EXPECT_EQ(cache.bytes(), 100 * c.kept.size()) << c.name;
    }
}

TEST(EventCache, WhatMayBeCached) {
    struct Case {
        std::string name;
        Event::Receivers receivers;
        std::uint8_t interest_group;
        bool cacheable;
    };
    // Only a broadcast to others or to all, with interest group 0, may be cached. An event aimed
    // at the master client, at listed actors or at a group is refused.
    const std::vector<Case> cases = {
        {"Nothing", std::monostate{}, 0, true},   {"Others", std::uint8_t{0}, 0, true},
        {"All", std::uint8_t{1}, 0, true},        {"MasterClient", std::uint8_t{2}, 0, false},
        {"Targets", Event::Targets{1}, 0, false}, {"InterestGroup", std::uint8_t{1}, 3, false},
    };
    for (const auto& c : cases) {
        Event event(1, 1);
        event.receivers = c.receivers;
        event.interest_group = c.interest_group;
        EXPECT_EQ(cacheable(event), c.cacheable) << c.name;
    }
}

TEST_F(ReceiverTest, DepartedActorsLoseTheirCachedEvents) {
    for (const std::int32_t sender : {1, 0, 9, 3})
        game->event_cache.add(Event(1, sender), 10);
    EXPECT_EQ(remove_events_of_departed(*game), 1U);
    EXPECT_EQ(remove_events_of(game->event_cache, 1), 1U);
    // Number 0 owns the global events; they are never an actor's.
    EXPECT_EQ(remove_events_of(game->event_cache, 0), 0U);
    std::vector<std::int32_t> senders;
    for (const auto& event : game->event_cache)
        senders.push_back(event.sender);
    EXPECT_EQ(senders, (std::vector<std::int32_t>{0, 3}));
}

TEST_F(ReceiverTest, ActorPropertyRules) {
    Actor& actor = *game->find_actor(2);
    // The second entry has a null key. It is dropped without failing the call, which leaves one
    // property.
    EXPECT_TRUE(
        apply_actor_properties(*game, actor, {{Value("hp"), Value(5)}, {Value(), Value(1)}}));
    EXPECT_EQ(actor.props.size(), 1U);
    EXPECT_TRUE(actor_matches(*game, actor, {{Value("hp"), Value(5)}}));
    EXPECT_FALSE(actor_matches(*game, actor, {{Value("hp"), Value(6)}}));
    // Comparison includes the type: an int64 of 5 does not match the stored int32 of 5.
    EXPECT_FALSE(actor_matches(*game, actor, {{Value("hp"), Value(std::int64_t{5})}}));
    // An expected null does not match a property that was never set, until the flag below is on.
    // With kDeleteNullProperties, a missing property and a null one count as the same.
    EXPECT_FALSE(actor_matches(*game, actor, {{Value("mp"), Value()}}));
    game->flags |= game_flags::kDeleteNullProperties;
    EXPECT_TRUE(actor_matches(*game, actor, {{Value("mp"), Value()}}));
}

}  // namespace
}  // namespace server::testing
