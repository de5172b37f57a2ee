// The installed C++ layer (tarko/client.hpp) over the C interface: owning
// values and events, and a client that plays through a real server.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "server_process.hpp"
#include "tarko/client.hpp"

namespace tarko {
namespace {

TEST(ClientCpp, ValuesOwnTheirTreeAndCopyDeeply) {
    auto table = Value::table();
    auto list = Value::array();
    EXPECT_EQ(list.push(Value::int32(7)), TARKO_OK);
    EXPECT_EQ(list.push(Value::string("x")), TARKO_OK);
    EXPECT_EQ(table.set("list", std::move(list)), TARKO_OK);
    EXPECT_FALSE(list);  // handed over
    EXPECT_EQ(table.set(std::uint8_t{255}, Value::byte(4)), TARKO_OK);

    Value copy = table;
    table = Value::null();
    const ValueView view = copy.view();
    EXPECT_EQ(view.size(), 2U);
    EXPECT_EQ(view.at("list")[0].as_int(), 7);
    EXPECT_EQ(view.at("list")[1].as_string(), "x");
    EXPECT_EQ(view.at_byte(255).as_int(), 4);
    EXPECT_FALSE(view.at("missing"));
    EXPECT_FALSE(view.at("list")[5].as_int());
}

TEST(ClientCpp, AnInvalidConfigLeavesNoClientAndSaysWhy) {
    tarko_client_config config;
    tarko_client_config_init(&config);
    config.name_server = "nowhere";
    config.app_id = "demo";
    Client client(config);
    EXPECT_FALSE(client.ok());
    EXPECT_NE(client.error().find("host:port"), std::string_view::npos) << client.error();
    EXPECT_EQ(client.connect(), TARKO_ERROR_NULL);
}

TEST(ClientCpp, PlaysThroughAServer) {
    const auto ports = e2e::free_udp_ports(3);
    e2e::ServerProcess server(e2e::three_role_config(ports[0], ports[1], ports[2]));
    ASSERT_TRUE(server.wait_for_line("Listening on UDP ports"));
    const std::string address = fmt::format("127.0.0.1:{}", ports[0]);
    tarko_client_config config;
    tarko_client_config_init(&config);
    config.name_server = address.c_str();
    config.app_id = "demo";
    Client host(config);
    Client guest(config);
    ASSERT_TRUE(host.ok() && guest.ok());

    const auto await = [&](Client& who, int kind) -> std::optional<Event> {
        const auto deadline = std::chrono::steady_clock::now() + e2e::kPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            host.service();
            guest.service();
            while (auto event = who.poll()) {
                if (event->kind() == kind)
                    return event;
            }
            ::poll(nullptr, 0, 2);
        }
        return std::nullopt;
    };
    for (Client* who : {&host, &guest}) {
        ASSERT_EQ(who->connect(), TARKO_OK) << who->error();
        ASSERT_TRUE(await(*who, TARKO_EVENT_CONNECTED));
        ASSERT_EQ(who->join_or_create("cpp-room", 2), TARKO_OK) << who->error();
        ASSERT_TRUE(await(*who, TARKO_EVENT_JOINED));
    }
    auto properties = Value::table();
    properties.set("map", Value::string("forest"));
    ASSERT_EQ(host.set_room_properties(properties), TARKO_OK) << host.error();
    auto changed = await(guest, TARKO_EVENT_PROPERTIES_CHANGED);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->value().at("map").as_string(), "forest");
    // The event moves, and what it points to moves with it.
    Event kept = std::move(*changed);
    EXPECT_EQ(kept.actor(), host.actor_number());

    const std::uint8_t bytes[] = {1, 0, 2};
    ASSERT_EQ(guest.raise_event(9, bytes), TARKO_OK);
    const auto custom = await(host, TARKO_EVENT_CUSTOM);
    ASSERT_TRUE(custom);
    EXPECT_EQ(std::vector<std::uint8_t>(custom->data().begin(), custom->data().end()),
              std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)));
}

}  // namespace
}  // namespace tarko
