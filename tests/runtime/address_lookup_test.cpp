// Where the manager sends clients next: the random pick among the servers of
// a type, proxies for non-UDP clients, and the lookup of static addresses.

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <string>

#include "manager_harness.hpp"
#include "runtime/server_manager.hpp"

namespace server::testing {
namespace {

// Builds one ServerManager from five server entries and queries it through server_address and
// static_address. Since a pick is random, draws() repeats the call and collects the distinct
// answers in a set, which the tests compare with the exact set allowed. The entries differ in
// address and proxies so that a wrong choice shows up as an extra or missing element. These
// constants are the raw protocol numbers that server_address takes.
constexpr std::uint8_t kUdp = 0;
constexpr std::uint8_t kTcp = 1;
constexpr std::uint8_t kWebSocket = 2;

// Servers that are all served elsewhere: the manager binds nothing.
ServerConfig elsewhere(ServerType type, std::uint16_t port, std::string address,
                       std::vector<ProxyEndpoint> proxies = {}) {
    auto config = server_config(type, port, std::move(address));
    config.served_elsewhere = true;
    config.proxies = std::move(proxies);
    return config;
}

// The clock and the log are declared before the manager and so are destroyed after it; the manager
// is given a pointer to the clock.
class AddressLookupTest : public ::testing::Test {
protected:
    ManualLoopClock clock;
    LogCapture log;
    std::unique_ptr<ServerManager> manager;

    void SetUp() override {
        manager = std::make_unique<ServerManager>(
            quiet_config({
                elsewhere(ServerType::GameServer, 6001, "game-a:6001",
                          {{ProxyProtocol::WebSocket, "wss://game-a"},
                           {ProxyProtocol::TCP, "tcp://game-a"},
                           {ProxyProtocol::TCP, "tcp://game-a-second"}}),
                elsewhere(ServerType::GameServer, 6002, "game-b:6002"),
                elsewhere(ServerType::GameServer, 6003, ""),
                elsewhere(ServerType::MasterServer, 6004, "master:6004",
                          {{ProxyProtocol::UDP, "udp-proxy:1"}}),
                elsewhere(ServerType::NameServer, 6005, ""),
            }),
            ServerManagerOptions{&clock, {}});
    }

    // With two equally likely servers, 64 draws miss one of them with a chance of 2 in 2^64, so a
    // missing address means a fault in the pick, not bad luck.
    std::set<std::string> draws(ServerType type, std::uint8_t protocol, int count = 64) {
        std::set<std::string> seen;
        for (int i = 0; i < count; ++i)
            seen.insert(manager->server_address(type, protocol));
        return seen;
    }
};

TEST_F(AddressLookupTest, PicksAmongServersWithAnExternalAddress) {
    // The entry on port 6003 has an empty external address; were it eligible, the set would also
    // hold an empty string.
    EXPECT_EQ(draws(ServerType::GameServer, kUdp),
              (std::set<std::string>{"game-a:6001", "game-b:6002"}));
    EXPECT_EQ(draws(ServerType::MasterServer, kUdp), (std::set<std::string>{"master:6004"}));
}

TEST_F(AddressLookupTest, NonUdpClientsGetTheProxyOfTheirProtocol) {
    EXPECT_EQ(draws(ServerType::GameServer, kTcp),
              (std::set<std::string>{"tcp://game-a", "game-b:6002"}))
        << "first TCP proxy of game-a; game-b has none and keeps its own address";
    EXPECT_EQ(draws(ServerType::GameServer, kWebSocket),
              (std::set<std::string>{"wss://game-a", "game-b:6002"}));
    // The master's one proxy is for UDP, so a TCP client falls back to the server's own address.
    EXPECT_EQ(draws(ServerType::MasterServer, kTcp), (std::set<std::string>{"master:6004"}));
}

TEST_F(AddressLookupTest, TypeWithoutAddressIsAnError) {
    try {
        manager->server_address(ServerType::NameServer, kUdp);
        // FAIL records a failure and returns without throwing, so the handler below sees just what
        // server_address throws.
        FAIL() << "expected an error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "No server configuration found for NameServer");
    }
}

TEST_F(AddressLookupTest, StaticAddressesLiveInTheConfiguration) {
    const struct {
        std::string query;
        std::string expected;
    } rows[] = {
        {"game-b:6002", "game-b:6002"},
        {"tcp://game-a-second", "tcp://game-a-second"},
        {"udp-proxy:1", "udp-proxy:1"},
        {"nowhere:1", ""},
    };
    for (const auto& row : rows) {
        const auto found = manager->static_address(row.query);
        EXPECT_EQ(found, row.expected) << row.query;
        if (!found.empty()) {
            // The temporary string has its own buffer, so equal pointers show that the result
            // refers to stored text and does not echo the argument.
            const auto again = manager->static_address(std::string(row.query));
            EXPECT_EQ(found.data(), again.data()) << "the same stored text every time";
        }
    }
    EXPECT_TRUE(log.contains(spdlog::level::err,
                             "Failed to resolve endpoint address into static string: nowhere:1"));
}

}  // namespace
}  // namespace server::testing
