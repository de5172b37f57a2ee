// The readings of what servers send, fed what a faulty or hostile server
// might: missing, mistyped and inconsistent parameters read as absent.
#include <gtest/gtest.h>

#include "client/answers.hpp"
#include "server/protocol/wire_codes.hpp"

namespace tarko::client {
namespace {

namespace param = ::server::param;
namespace event_code = ::server::event_code;
using ser::Value;

ser::OperationResponseMessage answer(ser::ParameterMap parameters) {
    ser::OperationResponseMessage message;
    message.parameters = std::move(parameters);
    return message;
}

ser::EventMessage event(std::uint8_t code, ser::ParameterMap parameters) {
    return ser::EventMessage{code, std::move(parameters)};
}

std::size_t table_size(const Value& value) {
    const auto* table = value.get_if<ser::HashtablePtr>();
    return table && *table ? (*table)->size() : 999;
}

TEST(ClientAnswers, AnEnterAnswerWithoutParametersReadsAsEmpty) {
    const auto joined = read_entered(answer({}), "room");
    EXPECT_EQ(joined.kind, EventKind::Joined);
    EXPECT_EQ(joined.actor, 0);
    EXPECT_TRUE(joined.actors.empty());
    EXPECT_EQ(table_size(joined.content), 0U);
    EXPECT_EQ(table_size(joined.actor_properties), 0U);
}

TEST(ClientAnswers, MistypedParametersReadAsAbsent) {
    // Each parameter in the wrong alternative, and a null table pointer.
    const auto joined = read_entered(
        answer({{param::kActorNo, Value(std::int16_t{3})},
                {param::kActorList, Value(std::vector<std::int16_t>{1, 2})},
                {param::kGameProperties, Value(ser::HashtablePtr())},
                {param::kActorProperties, Value("not a table")}}),
        "room");
    EXPECT_EQ(joined.actor, 0);
    EXPECT_TRUE(joined.actors.empty());
    EXPECT_EQ(table_size(joined.content), 0U);
    EXPECT_EQ(table_size(joined.actor_properties), 0U);

    const auto location = read_room_location(
        answer({{param::kAddress, Value(5)}, {param::kToken, Value(ser::Bytes{1})}}));
    EXPECT_TRUE(location.address.empty());
    EXPECT_TRUE(location.token.empty());
}

TEST(ClientAnswers, RegionListsOfDifferentLengthsPairUpToTheShorter) {
    const auto regions = read_regions(
        answer({{param::kRegion, Value(std::vector<std::string>{"eu", "us", "asia"})},
                {param::kAddress, Value(std::vector<std::string>{"1.2.3.4:5055"})}}));
    ASSERT_EQ(regions.size(), 1U);
    EXPECT_EQ(regions[0].first, "eu");
}

TEST(ClientAnswers, RoomEventsTheClientDoesNotReportAreDropped) {
    // Its own join, and codes above the raisable ones that mean nothing.
    EXPECT_FALSE(read_room_event(event(event_code::kJoin, {{param::kActorNo, Value(4)}}), 4, 0,
                                 true));
    EXPECT_FALSE(read_room_event(event(event_code::kHighestRaisable + 1, {}), 4, 0, true));
    const auto custom = read_room_event(event(event_code::kHighestRaisable, {}), 4, 1, false);
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->kind, EventKind::Custom);
    EXPECT_TRUE(custom->content.is_null());
    EXPECT_EQ(custom->channel, 1);
    EXPECT_FALSE(custom->reliable);
}

TEST(ClientAnswers, LobbyStatisticsWithShortListsFillInZeros) {
    const auto statistics = read_lobby_statistics(
        {{param::kLobbyName, Value(std::vector<std::string>{"a", "b"})},
         {param::kLobbyType, Value(ser::Bytes{2})},
         {param::kGameCount, Value(std::vector<std::int32_t>{7, 8, 9})}});
    const auto* lobbies = statistics.content.get_if<ser::ObjectArray>();
    ASSERT_NE(lobbies, nullptr);
    ASSERT_EQ(lobbies->items.size(), 2U);
    const auto& second = **lobbies->items[1].get_if<ser::HashtablePtr>();
    EXPECT_EQ(second.at(Value("type")), Value(std::uint8_t{0}));
    EXPECT_EQ(second.at(Value("games")), Value(8));
    EXPECT_EQ(second.at(Value("players")), Value(0));
}

}  // namespace
}  // namespace tarko::client
