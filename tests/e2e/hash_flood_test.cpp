// Crafted tables against the real server: one message whose hashtable keys
// all share a bucket, and a room's property table fed colliding keys one
// request at a time. The server refuses both and goes on serving.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "game_room.hpp"
#include "ser/gp_binary_v18.hpp"
#include "ser/gp_binary_v18_codec.hpp"
#include "ser/hashtable_bounds.hpp"
#include "tests/ser/collision_keys.hpp"
#include "wire.hpp"

namespace tarko::e2e {
namespace {

using ser::Value;

// A set-properties request whose property table holds
// `count` keys, the first of which share one bucket, written by hand: the
// encoder would write the keys in its own order.
ser::Bytes crowded_request(std::size_t count) {
    ser::Bytes out = {ser::GpBinaryV18::kMagic, 2, operation::kSetProperties, 1, param::kProperties,
                      ser::v18::kHashtable};
    for (std::size_t n = count;; n >>= 7) {
        out.push_back(static_cast<std::uint8_t>(n >= 0x80 ? (n & 0x7F) | 0x80 : n));
        if (n < 0x80) {
            break;
        }
    }
    const auto crowded = ser::testing::ints_in_bucket(ser::testing::reserved_bucket_count(count), 0,
                                                      ser::kMaxKeysPerBucket + 1);
    std::size_t written = 0;
    for (std::int32_t key : crowded) {
        EXPECT_TRUE(ser::v18::encode_value(out, Value(key), 1));
        out.push_back(ser::v18::kNull);
        ++written;
    }
    for (std::int32_t filler = -1; written < count; --filler, ++written) {
        EXPECT_TRUE(ser::v18::encode_value(out, Value(filler), 1));
        out.push_back(ser::v18::kNull);
    }
    return out;
}

TEST(HashFloodE2E, CrowdedMessageIsDroppedAndTheServerGoesOn) {
    GameServerUnderTest server;
    ASSERT_TRUE(server.started());
    auto attacker = server.enter("flood");
    ASSERT_TRUE(attacker);
    auto bystander = server.enter("flood");
    ASSERT_TRUE(bystander);

    // About 80,000 keys: as many as the transport's 512,000-byte limit takes.
    const ser::Bytes payload = crowded_request(80'000);
    ASSERT_LT(payload.size(), 512'000U);
    ASSERT_TRUE(attacker->send_raw(payload));
    // The attacker's next request is served (its transport delivers the
    // crowded one first), and so is another client.
    const auto next = attacker->call(ser::OperationRequestMessage{
        operation::kSetProperties, {{param::kProperties, table({{Value("j"), Value(2)}})}}});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->return_code, return_code::kOk);
    EXPECT_TRUE(server.process().wait_for_line("too many hashtable keys share one bucket"));
    bystander->service();
    const auto answer = bystander->call(ser::OperationRequestMessage{
        operation::kSetProperties, {{param::kProperties, table({{Value("k"), Value(1)}})}}});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->return_code, return_code::kOk);
}

// Keys of one hash sent one per request: the room's table takes as many as
// one bucket holds, refuses the next with an answer, and is left as it was.
TEST(HashFloodE2E, RoomPropertiesRefuseKeysThatCrowdOneBucket) {
    GameServerUnderTest server;
    ASSERT_TRUE(server.started());
    auto client = server.enter("crowded");
    ASSERT_TRUE(client);
    const auto keys = ser::testing::same_hash_dictionaries(ser::kMaxKeysPerBucket + 1);
    const auto set = [&](const Value& key) {
        return client->call(ser::OperationRequestMessage{
            operation::kSetProperties,
            {{param::kProperties, table({{key, Value(1)}})}, {param::kBroadcast, Value(false)}}});
    };
    for (std::size_t i = 0; i < ser::kMaxKeysPerBucket; ++i) {
        const auto answer = set(Value(keys[i]));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->return_code, return_code::kOk) << "key " << i;
    }
    const auto refused = set(Value(keys.back()));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->return_code, return_code::kInvalidOperation);
    EXPECT_EQ(refused->debug_message.value_or(""), "Too many property keys share one hash bucket");

    // The same for the client's own actor properties.
    for (std::size_t i = 0; i < ser::kMaxKeysPerBucket; ++i) {
        const auto answer = client->call(
            ser::OperationRequestMessage{operation::kSetProperties,
                                         {{param::kProperties, table({{Value(keys[i]), Value(2)}})},
                                          {param::kActorNo, Value(client->actor_number)}}});
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->return_code, return_code::kOk);
    }
    const auto actor_refused = client->call(ser::OperationRequestMessage{
        operation::kSetProperties,
        {{param::kProperties, table({{Value("fine"), Value(3)}, {Value(keys.back()), Value(3)}})},
         {param::kActorNo, Value(client->actor_number)}}});
    ASSERT_TRUE(actor_refused);
    EXPECT_EQ(actor_refused->return_code, return_code::kInvalidOperation);

    // Compare-and-set shows what is stored: the sixteen keys with their
    // values, nothing of the refused changes, not even their harmless key.
    // (A joiner's decoder may refuse the crowded table in its own layout: a
    // room's own player can spoil only that room's join answers.)
    const auto expect = [&](ser::Value expected, bool on_actor) {
        ser::ParameterMap parameters{{param::kProperties, table({{Value("probe"), Value(0)}})},
                                     {param::kExpectedValues, std::move(expected)}};
        if (on_actor)
            parameters[param::kActorNo] = Value(client->actor_number);
        return client
            ->call(ser::OperationRequestMessage{operation::kSetProperties, std::move(parameters)})
            ->return_code;
    };
    EXPECT_EQ(expect(table({{Value(keys[15]), Value(1)}}), false), 0);
    EXPECT_EQ(expect(table({{Value(keys[15]), Value(2)}}), true), 0);
    EXPECT_EQ(expect(table({{Value("fine"), Value(3)}}), true), -2);
}

}  // namespace
}  // namespace tarko::e2e
