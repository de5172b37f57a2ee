// The record a parent hands to a child: the child binds only its own server,
// knows the others by address, takes the parent's limits as taken over, reads
// the settings database read-only and gets an HTTP port of its own; and the
// child's side of the handover.

#include <gtest/gtest.h>

#include <unistd.h>

#include "runtime/child_configuration.hpp"
#include "runtime/ipc_channel.hpp"
#include "runtime/struct_codec.hpp"

namespace server {
namespace {

using tarko::ser::MessageEnvelope;
using tarko::ser::PayloadMessage;
using tarko::ser::Value;

// The address is derived from the port, so entries that share a port also share an address and
// differ only in type and flags.
ServerConfig entry(ServerType type, std::uint16_t port, bool subprocess,
                   bool served_elsewhere = false) {
    ServerConfig config;
    config.type = type;
    config.port = port;
    config.subprocess = subprocess;
    config.served_elsewhere = served_elsewhere;
    config.external_address = "127.0.0.1:" + std::to_string(port);
    return config;
}

TEST(ChildConfiguration, RecordForTheGameServerOnPort5056) {
    const std::vector<ServerConfig> servers{
        entry(ServerType::NameServer, 5058, false),
        entry(ServerType::MasterServer, 5055, true),
        entry(ServerType::GameServer, 5056, true),
        entry(ServerType::MasterServer, 5056, false),  // same port, other type
        entry(ServerType::GameServer, 5057, false),    // same type, other port
    };
    const std::string database = "settings.db";
    const std::optional<HttpServerConfig> http = HttpServerConfig{true, "127.0.0.1", 8080, {}};
    const LimitsConfig limits{2 << 20, 100, 5, 0, 0, 32, 20, 4096};
    const ParentConfiguration parent{servers, false, 40,   12, 0xFFFFFFFFU, database,
                                     http,    true,  2000, {}, 1000,        limits};

    const auto record = child_configuration(parent, servers[2], 7);

    EXPECT_FALSE(record.enable_ipv6);
    EXPECT_EQ(record.max_connections, 40);
    EXPECT_EQ(record.max_game_peers, 12);
    EXPECT_EQ(static_cast<std::uint32_t>(record.tick_time_budget), 0xFFFFFFFFU);
    EXPECT_FALSE(record.no_banner);
    EXPECT_EQ(record.settings_database, "settings.db:ro");
    EXPECT_TRUE(record.disconnect_clients_on_stop);
    EXPECT_EQ(record.limits, limits);
    EXPECT_TRUE(record.regions.empty());
    EXPECT_EQ(record.http, (HttpServerConfig{true, "127.0.0.1", 8087, {}}));
    ASSERT_EQ(record.servers.size(), servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        ServerConfig expected = servers[i];
        expected.subprocess = false;
        expected.served_elsewhere = i != 2;
        EXPECT_EQ(record.servers[i], expected) << i;
    }
}

TEST(ChildConfiguration, OptionalPartsStayAbsentAndTheHttpPortWraps) {
    // The entry is already marked as served elsewhere, the one case where the child's own server
    // can show whether its flag is kept or overwritten.
    const std::vector<ServerConfig> servers{entry(ServerType::GameServer, 5056, true, true)};
    const std::string no_database;
    const std::optional<HttpServerConfig> no_http;
    const ParentConfiguration plain{servers, true, 0, 0, 2000, no_database, no_http, false};
    const auto record = child_configuration(plain, servers[0], 9);
    // An empty name must stay empty; adding the read-only suffix regardless would give ":ro".
    EXPECT_EQ(record.settings_database, "");
    EXPECT_FALSE(record.http);
    EXPECT_EQ(record.tick_time_budget, 2000);
    // The served entry keeps its own served-elsewhere value.
    EXPECT_TRUE(record.servers[0].served_elsewhere);

    const std::optional<HttpServerConfig> high = HttpServerConfig{true, "0.0.0.0", 65000, {}};
    const ParentConfiguration wrapping{servers, true, 0, 0, 2000, no_database, high};
    // The port is kept to 16 bits: 65000 + 65536 + 600 = 131136, and 131136 - 2 * 65536 = 64.
    EXPECT_EQ(child_configuration(wrapping, servers[0], 0x10000 + 600).http->port, 64);
}

// The child's wait for its record, fed through a real channel pair.
struct Handover {
    // Both ends live in one process. The child's end is duplicated before the parent closes its
    // copy, so each side owns one end and resetting parent is seen by the child as a closed
    // channel.
    Handover() : parent(IpcChannel::create_pair()) {
        child = IpcChannel::wrap(::dup(parent->partner_descriptor()));
        parent->close_partner();
    }
    std::unique_ptr<IpcChannel> parent;
    std::unique_ptr<IpcChannel> child;
};

TEST(ChildConfiguration, ChildReceivesTheRecord) {
    Handover handover;
    ServerManagerConfig sent;
    sent.servers.push_back(entry(ServerType::GameServer, 5056, false));
    // A negative budget has to survive encoding and decoding, as it is what a large unsigned one
    // looks like in a signed field.
    sent.tick_time_budget = -1;
    handover.parent->send(MessageEnvelope{PayloadMessage{*encode_struct(sent)}});
    // Compares the whole struct, so fields left at their defaults have to come through unchanged
    // too.
    EXPECT_EQ(receive_configuration(*handover.child), sent);
}

TEST(ChildConfiguration, ChildRefusesWhatIsNotItsRecord) {
    const struct {
        const char* name;
        MessageEnvelope first;
        const char* error;
    } rows[] = {
        {"event_first", MessageEnvelope{tarko::ser::EventMessage{}},
         "Unexpected IPC message type during subprocess initialization"},
        {"not_a_record", MessageEnvelope{PayloadMessage{Value(std::string("config"))}},
         "Failed to decode ServerManagerConfig from IPC: expected struct/list, got string"},
    };
    for (const auto& row : rows) {
        // A new pair for each row, so no message from an earlier row can be read as the first one.
        Handover handover;
        handover.parent->send(row.first);
        try {
            receive_configuration(*handover.child);
            // Unlike FAIL, this does not return, so the remaining rows still run.
            ADD_FAILURE() << row.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), row.error) << row.name;
        }
    }
    Handover closed;
    closed.parent.reset();
    // With the parent gone before anything was sent, the wait has to end in an IpcError and not go
    // on for a record that cannot come.
    EXPECT_THROW(receive_configuration(*closed.child), IpcError);
}

}  // namespace
}  // namespace server
