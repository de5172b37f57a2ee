// Runs the C scenarios (c_scenarios.c) against a real server, one server per
// test.
#include <signal.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "c_scenarios.h"
#include "server_process.hpp"

namespace tarko::e2e {
namespace {

// The server's last lines, for a failing scenario's message.
std::string tail(const std::string& out) {
    constexpr std::size_t kShown = 3000;
    return out.size() <= kShown ? out : out.substr(out.size() - kShown);
}

class ClientFromC : public ::testing::Test {
protected:
    ClientFromC()
        : ports_(free_udp_ports(3)), server_(three_role_config(ports_[0], ports_[1], ports_[2])) {}

    void SetUp() override { ASSERT_TRUE(server_.wait_for_line("Listening on UDP ports")); }

    std::string name_server() const { return fmt::format("127.0.0.1:{}", ports_[0]); }

    void expect_holds(const char* failure) {
        server_.read_available();
        EXPECT_EQ(failure, nullptr) << failure << "\n--- server output ---\n" << tail(server_.out());
    }

    std::vector<std::uint16_t> ports_;
    ServerProcess server_;
};

TEST(ClientValues, MakeReadIterateCopyAndFree) {
    const char* failure = c_values_round_trip();
    EXPECT_EQ(failure, nullptr) << failure;
}

TEST(ClientReach, UnreachableServersEndTheRoadWithTheirReason) {
    const char* failure = c_unreachable_servers();
    EXPECT_EQ(failure, nullptr) << failure;
}

TEST_F(ClientFromC, EveryMisuseGivesAStatusAndAText) {
    expect_holds(c_misuse_table(name_server().c_str()));
}

TEST_F(ClientFromC, TwoPlayersExchangeReliableAndUnreliableEvents) {
    expect_holds(c_two_players_exchange_events(name_server().c_str()));
}

TEST_F(ClientFromC, PropertiesCarryEveryKindOfValueWithCompareAndSet) {
    expect_holds(c_properties_and_compare_and_set(name_server().c_str()));
}

TEST_F(ClientFromC, JoinRandomFindsTheRoomItsSqlFilterNames) {
    expect_holds(c_join_random_by_sql_filter(name_server().c_str()));
}

TEST_F(ClientFromC, ServerGoneMidGameEndsTheRoad) {
    const auto stop = [](void* context) { static_cast<ServerProcess*>(context)->signal(SIGKILL); };
    expect_holds(c_server_gone_mid_game(name_server().c_str(), stop, &server_));
}

TEST_F(ClientFromC, ARejoinTakesTheKeptSeatBackWithTheMissedEvents) {
    expect_holds(c_rejoin_keeps_the_seat(name_server().c_str()));
}

TEST_F(ClientFromC, StructsOfAnOlderSizeAreServedWithinTheirSize) {
    expect_holds(c_structs_of_an_older_size(name_server().c_str()));
}

struct Speech {
    int protocol;
    int encrypt;
};

class ClientSpeech : public ClientFromC, public ::testing::WithParamInterface<Speech> {};

TEST_P(ClientSpeech, PlaysWithAPlainV18Player) {
    expect_holds(
        c_protocol_and_encryption(name_server().c_str(), GetParam().protocol, GetParam().encrypt));
}

INSTANTIATE_TEST_SUITE_P(ProtocolsAndEncryption, ClientSpeech,
                         ::testing::Values(Speech{16, 0}, Speech{18, 1}, Speech{16, 1}),
                         [](const auto& case_info) {
                             return fmt::format("V{}{}", case_info.param.protocol,
                                                case_info.param.encrypt ? "Encrypted" : "Plain");
                         });

}  // namespace
}  // namespace tarko::e2e
