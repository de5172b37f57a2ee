#include "game_room.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tarko::e2e {

std::string game_config(std::uint16_t name_port, std::uint16_t master_port, std::uint16_t game_port,
                        bool allow_unsolicited) {
    return servers_config(
        {server_entry(name_port), server_entry(master_port),
         server_entry(game_port, {allow_unsolicited ? "allow_unsolicited: true"
                                                    : "allow_unsolicited: false"})});
}

// ports_ must stay declared before process_: members are initialised in declaration order, and the
// config reads the ports.
GameServerUnderTest::GameServerUnderTest(bool allow_unsolicited, const std::string& extra_config)
    : ports_(free_udp_ports(3)),
      process_(game_config(ports_[0], ports_[1], ports_[2], allow_unsolicited) + extra_config) {}

std::unique_ptr<GameClient> GameServerUnderTest::enter(const std::string& game_id,
                                                       ser::ParameterMap extra,
                                                       std::uint8_t protocol_minor,
                                                       const std::string& user_id) {
    auto client = std::make_unique<GameClient>(game_port(), protocol_minor);
    EXPECT_TRUE(client->ready());
    // EXPECT with an explicit return stands in for ASSERT, which cannot be used in a function that
    // returns a value.
    if (!client->ready())
        return nullptr;
    // With a join mode, joining creates the game when it is missing.
    extra[param::kCreateIfNotExists] = ser::Value(std::uint8_t{1});
    const auto answer =
        client->authenticate_and_enter(game_id, operation::kJoinGame, std::move(extra), user_id);
    EXPECT_TRUE(answer);
    if (!answer)
        return nullptr;
    EXPECT_EQ(answer->return_code, return_code::kOk) << answer->debug_message.value_or("");
    if (answer->return_code != return_code::kOk)
        return nullptr;
    return client;
}

ser::Value table(std::initializer_list<std::pair<ser::Value, ser::Value>> entries) {
    auto t = ser::make_hashtable();
    // A repeated key keeps its last value, and an empty list gives an empty table, not a null one.
    for (const auto& [k, v] : entries)
        (*t)[k] = v;
    return ser::Value(std::move(t));
}

std::vector<std::int32_t> numbers_of(const ser::ParameterMap& parameters, std::uint8_t k) {
    const auto* list = parameters.find_parameter(k).get_if<std::vector<std::int32_t>>();
    return list ? *list : std::vector<std::int32_t>{};
}

}  // namespace tarko::e2e
