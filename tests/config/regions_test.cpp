/*
 * Checks the conversions that turn configured values into the codes and numbers used afterwards.
 * Region names become short codes, first one at a time and then as a whole list that is either
 * accepted in full or refused with a message. Two numeric settings are narrowed or reinterpreted
 * as unsigned values, and two enums are translated to names and back. Most tests walk a small
 * table of input and expected output.
 */
#include "config/regions.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "config/config.hpp"

namespace {

TEST(Regions, NamesAndCodes) {
    // A short code is accepted as its own name, so "eu" and "europe" both give "eu".
    const std::pair<const char*, const char*> known[] = {
        {"eu", "eu"},           {"asia", "asia"},       {"ussc", "ussc"},
        {"europe", "eu"},       {"canada-east", "cae"}, {"hong-kong", "hk"},
        {"south-africa", "za"}, {"south-korea", "kr"},  {"us-southcentral", "ussc"},
    };
    for (const auto& [name, code] : known) {
        SCOPED_TRACE(name);
        EXPECT_EQ(region_code(name), code);
    }
    // Matching is exact: a capital letter, a leading blank or a trailing line feed is enough to
    // miss.
    for (const char* unknown : {"Europe", "EU", "mars", "", " eu", "eu\n"}) {
        EXPECT_EQ(region_code(unknown), std::nullopt) << unknown;
    }
}

TEST(Regions, TakeOver) {
    const std::vector<std::string> defaults = {"asia", "au", "cae", "cn",  "eu", "hk",
                                               "in",   "jp", "za",  "sa",  "kr", "tr",
                                               "uae",  "us", "usw", "ussc"};
    // An empty list is not an error but selects all sixteen codes, in this order.
    EXPECT_EQ(take_over_regions({}).codes, defaults);
    EXPECT_TRUE(take_over_regions({}).ok());

    // Codes come out in the order the names were configured.
    auto converted = take_over_regions({"europe", "us", "south-america"});
    EXPECT_TRUE(converted.ok());
    EXPECT_EQ(converted.codes, (std::vector<std::string>{"eu", "us", "sa"}));

    // One unknown name refuses the whole list, so the valid "eu" is dropped too. The message names
    // just the first unknown entry, "mars".
    auto refused = take_over_regions({"eu", "mars", "also-unknown"});
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(refused.codes.empty());
    EXPECT_EQ(refused.error,
              "Unknown region: 'mars'. Valid friendly names: europe, australia, canada-east, "
              "china, hong-kong, india, japan, south-africa, south-america, south-korea, turkey, "
              "us-west, us-southcentral");
}

TEST(TakeOver, MaxGamePeersNarrowedToOneByte) {
    // 254 is the largest limit kept. Values outside the range become 0 instead of wrapping: a
    // plain cast would turn 300 into 44 and -1 into 255.
    const std::pair<std::int32_t, std::uint8_t> cases[] = {
        {0, 0}, {1, 1}, {254, 254}, {255, 0}, {256, 0}, {300, 0}, {-1, 0}, {INT32_MIN, 0}};
    for (const auto& [configured, expected] : cases) {
        EXPECT_EQ(take_over_max_game_peers(configured), expected) << configured;
    }
}

TEST(TakeOver, TickTimeBudgetZeroMeansNone) {
    EXPECT_EQ(take_over_tick_time_budget(0), 0xFFFFFFFFu);
    EXPECT_EQ(take_over_tick_time_budget(2000), 2000u);
    // A negative budget keeps its bits as an unsigned number: 2^32 - 5 is 0xFFFFFFFB.
    EXPECT_EQ(take_over_tick_time_budget(-5), 0xFFFFFFFBu);
}

TEST(ConfigNames, ServerTypes) {
    const std::pair<ServerType, const char*> names[] = {{ServerType::NameServer, "NameServer"},
                                                        {ServerType::MasterServer, "MasterServer"},
                                                        {ServerType::GameServer, "GameServer"}};
    for (const auto& [type, name] : names) {
        EXPECT_EQ(server_type_name(type), name);
        EXPECT_EQ(server_type_from_name(name), type);
    }
    // The numeric values are pinned as well as the names, and they start at 1, so 0 and 4 lie just
    // outside the range.
    EXPECT_EQ(static_cast<int>(ServerType::NameServer), 1);
    EXPECT_EQ(static_cast<int>(ServerType::GameServer), 3);
    EXPECT_EQ(server_type_name(ServerType{0}), "Unknown???");
    EXPECT_EQ(server_type_name(ServerType{4}), "Unknown???");
    EXPECT_EQ(server_type_from_name("gameServer"), std::nullopt);
    // The fallback text is output only and does not convert back to a type.
    EXPECT_EQ(server_type_from_name("Unknown???"), std::nullopt);
}

TEST(ConfigNames, ProxyProtocols) {
    const std::pair<ProxyProtocol, const char*> names[] = {{ProxyProtocol::UDP, "UDP"},
                                                           {ProxyProtocol::TCP, "TCP"},
                                                           {ProxyProtocol::WebSocket, "WebSocket"}};
    for (const auto& [protocol, name] : names) {
        EXPECT_EQ(proxy_protocol_name(protocol), name);
        EXPECT_EQ(proxy_protocol_from_name(name), protocol);
    }
    // These values start at 0, unlike the server types, so 3 is the first one without a name.
    EXPECT_EQ(static_cast<int>(ProxyProtocol::UDP), 0);
    EXPECT_EQ(static_cast<int>(ProxyProtocol::WebSocket), 2);
    EXPECT_EQ(proxy_protocol_name(ProxyProtocol{3}), "Unknown???");
    EXPECT_EQ(proxy_protocol_from_name("websocket"), std::nullopt);
}

}  // namespace
