// Stopping the real server the way a service manager or a terminal does:
// SIGTERM or SIGINT ends the parent and its children within two seconds with
// status 0 and complete log lines; with DisconnectClientsOnStop the clients
// are told, in the parent and in the children.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game_client.hpp"
#include "server_process.hpp"

namespace tarko::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct StopCase {
    const char* name;
    int signal;
    bool disconnect_clients;
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class StopTest : public ::testing::TestWithParam<StopCase> {};

// The name server in the parent, the game server in a child.
std::string config_with_child(const std::vector<std::uint16_t>& ports, bool disconnect_clients) {
    return servers_config(
        {.name = server_entry(ports[0]), .game = server_entry(ports[1], {"subprocess: true"})},
        disconnect_clients ? "DisconnectClientsOnStop: true\n"
                           : "DisconnectClientsOnStop: false\n");
}

bool process_exists(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

TEST_P(StopTest, EndsWithChildrenWithinTwoSecondsAndStatusZero) {
    const auto& c = GetParam();
    const auto ports = free_udp_ports(2);
    ServerProcess server(config_with_child(ports, c.disconnect_clients));
    const auto started = server.wait_for_line("Started subprocess ");
    ASSERT_TRUE(started) << server.out() << server.err();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(*started, match, std::regex("Started subprocess (\\d+) for")));
    const auto child = static_cast<pid_t>(std::stol(match[1]));
    ASSERT_TRUE(
        server.wait_for_line(fmt::format("Listening on UDP ports: {} (GameServer)", ports[1])));

    GameClient in_parent(ports[0]);
    GameClient in_child(ports[1]);
    ASSERT_TRUE(in_parent.ready());
    ASSERT_TRUE(in_child.ready());

    const auto sent = Clock::now();
    server.signal(c.signal);
    const auto status = server.wait_exit();
    const auto took = Clock::now() - sent;
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited && status->code == 0)
        << "signaled " << status->signaled << " signal " << status->signal << "\n"
        << server.err();
    EXPECT_LT(took, 2s);
    EXPECT_FALSE(process_exists(child)) << "the child outlived its parent";

    // The last lines are there, whole.
    const auto& out = server.out();
    EXPECT_NE(out.find(fmt::format("Got {}, stopping", c.name)), std::string::npos) << out;
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n');
    EXPECT_NE(out.find("[ServerManager] [info] Stopped"), std::string::npos) << out;
    EXPECT_EQ(server.err(), "") << "nothing but log lines on the way out";

    // Told, or left to find out by themselves (the closed port answers their
    // next datagram, or their time-out ends it).
    for (GameClient* client : {&in_parent, &in_child}) {
        EXPECT_EQ(client->wait_told_to_leave(c.disconnect_clients ? 2000ms : 500ms),
                  c.disconnect_clients);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, StopTest,
                         ::testing::Values(StopCase{"SIGTERM", SIGTERM, false},
                                           StopCase{"SIGINT", SIGINT, true}),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace tarko::e2e
