#include "runtime/struct_codec.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "ser/ipc_binary_protocol.hpp"

namespace server {
namespace {

using tarko::ser::JaggedArray;
using tarko::ser::ObjectArray;
using tarko::ser::Value;

// Fields other than these two keep their ServerConfig defaults.
ServerConfig make_server(ServerType type, std::uint16_t port) {
    ServerConfig server;
    server.type = type;
    server.port = port;
    return server;
}

// Three servers; the third has two proxies, so "$[0][2][8][1]" exists.
ServerManagerConfig full_config() {
    ServerManagerConfig config;
    config.servers.push_back(make_server(ServerType::NameServer, 5058));
    config.servers.push_back(make_server(ServerType::MasterServer, 5055));
    ServerConfig game = make_server(ServerType::GameServer, 65535);
    game.allow_unsolicited = true;
    game.subprocess = true;
    game.served_elsewhere = true;
    game.stun_host = "stun.example.org";
    game.stun_port = 3478;
    game.external_address = "203.0.113.7";
    game.proxies = {{ProxyProtocol::UDP, "198.51.100.1:5056"},
                    {ProxyProtocol::WebSocket, "wss://game.example.org"}};
    game.extra_strings = {"alpha", "", "gamma"};
    config.servers.push_back(game);
    config.regions = {"eu", "us"};
    config.enable_ipv6 = false;
    config.no_banner = true;
    config.max_connections = -1;
    config.max_game_peers = 512;
    config.tick_time_budget = 1500;
    config.settings_database = "/var/lib/tarko/settings.db";
    config.http = HttpServerConfig{true, "127.0.0.1", 8080, {}};
    config.disconnect_clients_on_stop = true;
    config.auth_provider_timeout_ms = 750;
    config.auth_provider_ca_file = "/etc/tarko/backend-ca.pem";
    config.auth_provider_max_pending = 64;
    config.limits = LimitsConfig{8 << 20, 1000, 8, 0, 3, 9, 7, 12345};
    return config;
}

ServerManagerConfig one_server_config() {
    ServerManagerConfig config;
    config.servers.push_back(make_server(ServerType::GameServer, 5056));
    return config;
}

Value encoded(const ServerManagerConfig& config) {
    auto value = encode_struct(config);
    EXPECT_TRUE(value.has_value());
    return std::move(value).value();
}

// The element at `path` inside nested "object[]" Values.
Value& at(Value& root, std::initializer_list<std::size_t> path) {
    Value* current = &root;
    for (std::size_t index : path) {
        // Each level above the target must be an object[]; the texts inside a string[] cannot be
        // reached this way. The result refers into the tree, so assigning to it replaces that
        // element in place.
        current = &current->get_if<ObjectArray>()->items.at(index);
    }
    return *current;
}

TEST(StructCodecTest, ConfigurationsRoundTrip) {
    ServerManagerConfig absent_http = full_config();
    // An absent http is encoded as null, and the emptied proxy list has to come back as an empty
    // list.
    absent_http.http.reset();
    absent_http.servers[2].proxies.clear();
    const ServerManagerConfig rows[] = {full_config(), absent_http, ServerManagerConfig{},
                                        one_server_config()};
    for (const auto& config : rows) {
        auto value = encode_struct(config);
        ASSERT_TRUE(value.has_value());
        auto decoded = decode_struct<ServerManagerConfig>(value.value());
        ASSERT_TRUE(decoded.has_value()) << decoded.error().path << ": " << decoded.error().message;
        EXPECT_EQ(decoded.value(), config);
    }
}

TEST(StructCodecTest, ConfigurationCrossesTheIpcChannel) {
    const ServerManagerConfig config = full_config();
    auto value = encode_struct(config);
    ASSERT_TRUE(value.has_value());
    const auto& ipc = tarko::ser::ipc_binary_protocol();
    // The packet has to keep the exact type of an element, not just its number: enum fields decode
    // only from the type they were encoded with.
    auto packet = ipc.encode_message({tarko::ser::PayloadMessage{value.value()}});
    ASSERT_TRUE(packet.has_value()) << packet.error().message;
    auto received = ipc.decode_message(packet.value());
    ASSERT_TRUE(received.has_value()) << received.error().message;
    // The pointer refers into received, which must therefore outlive the decode below.
    const auto* payload = std::get_if<tarko::ser::PayloadMessage>(&received.value().message);
    ASSERT_NE(payload, nullptr);
    auto decoded = decode_struct<ServerManagerConfig>(payload->value);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().path << ": " << decoded.error().message;
    EXPECT_EQ(decoded.value(), config);
}

TEST(StructCodecTest, FieldsTakeTheirValueForms) {
    ServerManagerConfig config = full_config();
    config.http.reset();
    Value value = encoded(config);

    ASSERT_TRUE(value.is<ObjectArray>());
    EXPECT_EQ(value.get_if<ObjectArray>()->items.size(), 14u);
    EXPECT_EQ(at(value, {1}), Value(std::vector<std::string>{"eu", "us"}));
    EXPECT_EQ(at(value, {2}), Value(false));
    EXPECT_EQ(at(value, {4}), Value(std::int32_t{-1}));
    EXPECT_EQ(at(value, {7}), Value("/var/lib/tarko/settings.db"));
    EXPECT_TRUE(at(value, {8}).is_null());
    EXPECT_EQ(at(value, {9}), Value(true));
    EXPECT_EQ(at(value, {10}), Value(std::int32_t{750}));
    EXPECT_EQ(at(value, {11}), Value("/etc/tarko/backend-ca.pem"));
    EXPECT_EQ(at(value, {12}), Value(std::int32_t{64}));
    EXPECT_EQ(at(value, {13}),
              Value(ObjectArray{{Value(std::int32_t{8 << 20}), Value(std::int32_t{1000}),
                                 Value(std::int32_t{8}), Value(std::int32_t{0}),
                                 Value(std::int32_t{3}), Value(std::int32_t{9}),
                                 Value(std::int32_t{7}), Value(std::int32_t{12345})}}));

    // Server record: enum over int32, port zero-extended into int32.
    EXPECT_EQ(at(value, {0, 2}).get_if<ObjectArray>()->items.size(), 10u);
    EXPECT_EQ(at(value, {0, 2, 0}), Value(std::int32_t{3}));
    EXPECT_EQ(at(value, {0, 2, 1}), Value(std::int32_t{65535}));
    EXPECT_EQ(at(value, {0, 2, 9}), Value(std::vector<std::string>{"alpha", "", "gamma"}));
    // Proxy record: enum over an unsigned byte.
    EXPECT_EQ(at(value, {0, 2, 8, 1}),
              Value(ObjectArray{{Value(std::uint8_t{2}), Value("wss://game.example.org")}}));

    auto http = encode_struct(HttpServerConfig{true, "0.0.0.0", 5088, {}});
    ASSERT_TRUE(http.has_value());
    EXPECT_EQ(http.value(),
              Value(ObjectArray{{Value(true), Value("0.0.0.0"), Value(std::int32_t{5088})}}));
}

// change edits the encoded tree and expect edits the configuration it should decode to. Both start
// from one_server_config, so a row states only the difference.
struct AcceptedForm {
    const char* name;
    std::function<void(Value&)> change;
    std::function<void(ServerManagerConfig&)> expect;
};

TEST(StructCodecTest, DecodingAcceptsLooserForms) {
    // Plain numbers may arrive in another numeric type and are narrowed by keeping the low bits;
    // floating values are first cut toward zero. 1e300 is first held at the largest int64, whose
    // low 32 bits are all ones, which gives -1.
    const AcceptedForm rows[] = {
        {"port from int64 keeps the low 16 bits",
         [](Value& v) {
             // 70000 - 65536 = 4464.
             at(v, {0, 0, 1}) = std::int64_t{70000};
         },
         [](ServerManagerConfig& c) { c.servers[0].port = 4464; }},
        {"port from negative int16",
         [](Value& v) {
             // The low 16 bits of -2 are 0xFFFE, which is 65534 as an unsigned port.
             at(v, {0, 0, 1}) = std::int16_t{-2};
         },
         [](ServerManagerConfig& c) { c.servers[0].port = 65534; }},
        {"int32 from byte", [](Value& v) { at(v, {4}) = std::uint8_t{200}; },
         [](ServerManagerConfig& c) { c.max_connections = 200; }},
        {"int32 from int64 keeps the low 32 bits",
         [](Value& v) { at(v, {4}) = std::int64_t{0x1'0000'0005}; },
         [](ServerManagerConfig& c) { c.max_connections = 5; }},
        {"double truncated toward zero", [](Value& v) { at(v, {5}) = -3.9; },
         [](ServerManagerConfig& c) { c.max_game_peers = -3; }},
        {"float truncated toward zero", [](Value& v) { at(v, {6}) = 2.75f; },
         [](ServerManagerConfig& c) { c.tick_time_budget = 2; }},
        {"NaN gives zero", [](Value& v) { at(v, {6}) = std::numeric_limits<double>::quiet_NaN(); },
         [](ServerManagerConfig& c) { c.tick_time_budget = 0; }},
        {"huge double saturates before keeping the low bits", [](Value& v) { at(v, {6}) = 1e300; },
         [](ServerManagerConfig& c) { c.tick_time_budget = -1; }},
        {"regions as object[] of strings",
         [](Value& v) {
             at(v, {1}) = ObjectArray{{Value("eu"), Value("asia")}};
         },
         [](ServerManagerConfig& c) {
             c.regions = {"eu", "asia"};
         }},
        {"records and lists as jagged[]",
         [](Value& v) {
             // The record's items are copied into the new tree before the assignment discards the
             // list they came from. Both the server list and the record in it change form, yet the
             // decoded configuration stays the same.
             at(v, {0}) =
                 JaggedArray{{Value(JaggedArray{at(v, {0, 0}).get_if<ObjectArray>()->items})}};
         },
         [](ServerManagerConfig&) {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Value value = encoded(one_server_config());
        row.change(value);
        ServerManagerConfig expected = one_server_config();
        row.expect(expected);
        auto decoded = decode_struct<ServerManagerConfig>(value);
        ASSERT_TRUE(decoded.has_value()) << decoded.error().path << ": " << decoded.error().message;
        EXPECT_EQ(decoded.value(), expected);
    }
}

struct DecodeFailure {
    const char* name;
    std::function<Value()> input;
    // Limit handed to the decoder. Rows that are not about depth use 64, far beyond the deepest
    // element in these trees, which is at depth 5.
    std::size_t max_depth;
    StructCodecError expected;
};

Value with(const ServerManagerConfig& config, std::function<void(Value&)> change) {
    Value value = encoded(config);
    change(value);
    return value;
}

TEST(StructCodecTest, DecodingReportsTheFirstFailureWithItsPath) {
    const DecodeFailure rows[] = {
        {"root string",
         [] { return Value("config"); },
         64,
         {"$", "expected struct/list, got string"}},
        {"root with 8 elements",
         [] { return Value(ObjectArray{std::vector<Value>(8)}); },
         64,
         {"$", "expected struct field-count 14, got 8"}},
        {"server type as byte",
         [] {
             return with(one_server_config(), [](Value& v) { at(v, {0, 0, 0}) = std::uint8_t{3}; });
         },
         64,
         {"$[0][0][0]", "expected exact underlying enum type, got byte"}},
        {"proxy protocol as int32",
         [] {
             return with(full_config(), [](Value& v) { at(v, {0, 2, 8, 0, 0}) = std::int32_t{1}; });
         },
         64,
         {"$[0][2][8][0][0]", "expected exact underlying enum type, got int32"}},
        {"proxy entry not a record",
         [] { return with(full_config(), [](Value& v) {
                  at(v, {0, 2, 8, 1}) = Value("x");
              }); },
         64,
         {"$[0][2][8][1]", "expected struct/list, got string"}},
        {"server with a missing field",
         [] {
             return with(full_config(), [](Value& v) {
                 at(v, {0, 1}).get_if<ObjectArray>()->items.pop_back();
             });
         },
         64,
         {"$[0][1]", "expected struct field-count 10, got 9"}},
        {"servers as string[]",
         [] {
             return with(one_server_config(),
                         [](Value& v) { at(v, {0}) = std::vector<std::string>{"a"}; });
         },
         64,
         {"$[0]", "expected vector/list, got string[]"}},
        {"regions as int32",
         [] { return with(one_server_config(), [](Value& v) { at(v, {1}) = std::int32_t{1}; }); },
         64,
         {"$[1]", "expected vector/list, got int32"}},
        {"region element not a string",
         [] {
             return with(one_server_config(), [](Value& v) {
                 at(v, {1}) = ObjectArray{{Value("eu"), Value(std::int32_t{2})}};
             });
         },
         64,
         {"$[1][1]", "expected string, got int32"}},
        {"bool as int32",
         [] { return with(one_server_config(), [](Value& v) { at(v, {2}) = std::int32_t{1}; }); },
         64,
         {"$[2]", "expected bool, got int32"}},
        {"number as string",
         [] { return with(one_server_config(), [](Value& v) { at(v, {4}) = Value("10"); }); },
         64,
         {"$[4]", "expected numeric type, got string"}},
        {"text as null",
         [] { return with(one_server_config(), [](Value& v) { at(v, {7}) = Value(); }); },
         64,
         {"$[7]", "expected string, got null"}},
        {"http as bool",
         [] { return with(one_server_config(), [](Value& v) { at(v, {8}) = true; }); },
         64,
         {"$[8]", "expected struct/list, got bool"}},
        {"first failure wins",
         [] {
             return with(one_server_config(), [](Value& v) {
                 at(v, {3}) = Value();
                 at(v, {2}) = Value();
             });
         },
         64,
         {"$[2]", "expected bool, got null"}},
        {"first server beyond depth 1",
         [] { return encoded(one_server_config()); },
         1,
         {"$[0][0]", "maximum nesting depth exceeded"}},
        {"root beyond depth 0 is fine, its fields are not",
         [] { return encoded(ServerManagerConfig{}); },
         0,
         {"$[0]", "maximum nesting depth exceeded"}},
        {"region texts count as a level",
         [] {
             ServerManagerConfig config;
             config.regions = {"eu"};
             return encoded(config);
         },
         1,
         {"$[1][0]", "maximum nesting depth exceeded"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto decoded = decode_struct<ServerManagerConfig>(row.input(), row.max_depth);
        ASSERT_FALSE(decoded.has_value());
        EXPECT_EQ(decoded.error(), row.expected);
    }
}

TEST(StructCodecTest, EncodingFailsOnlyBeyondTheMaximumDepth) {
    struct Row {
        ServerManagerConfig config;
        std::size_t max_depth;
        const char* path;  // nullptr: encodes
    };
    // Depth is the number of indexes in the path. A server record is at depth 2 and its fields at
    // 3; a proxy record is at 4 and its fields at 5. One plain server therefore needs a limit of 3
    // and full_config needs 5, while a limit of 0 refuses even the first field of a default
    // configuration.
    const Row rows[] = {
        {one_server_config(), 1, "$[0][0]"},    {one_server_config(), 2, "$[0][0][0]"},
        {one_server_config(), 3, nullptr},      {full_config(), 3, "$[0][2][8][0]"},
        {full_config(), 4, "$[0][2][8][0][0]"}, {full_config(), 5, nullptr},
        {ServerManagerConfig{}, 0, "$[0]"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.max_depth);
        auto value = encode_struct(row.config, row.max_depth);
        if (row.path == nullptr) {
            EXPECT_TRUE(value.has_value());
            continue;
        }
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error(), (StructCodecError{row.path, "maximum nesting depth exceeded"}));
    }
}

// Each of these structs can be the root of a decode, and the paths in its errors then start at
// that struct.
TEST(StructCodecTest, NestedRecordsDecodeOnTheirOwn) {
    auto proxy = decode_struct<ProxyEndpoint>(
        Value(ObjectArray{{Value(std::uint8_t{1}), Value("10.0.0.1:443")}}));
    ASSERT_TRUE(proxy.has_value());
    EXPECT_EQ(proxy.value(), (ProxyEndpoint{ProxyProtocol::TCP, "10.0.0.1:443"}));

    auto http = decode_struct<HttpServerConfig>(Value(ObjectArray{{Value(true), Value("x")}}));
    ASSERT_FALSE(http.has_value());
    EXPECT_EQ(http.error(), (StructCodecError{"$", "expected struct field-count 3, got 2"}));

    // Ten nulls satisfy the field count, so the failure comes from the first field, the enum.
    auto server = decode_struct<ServerConfig>(Value(ObjectArray{std::vector<Value>(10)}));
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error(),
              (StructCodecError{"$[0]", "expected exact underlying enum type, got null"}));
}

}  // namespace
}  // namespace server
