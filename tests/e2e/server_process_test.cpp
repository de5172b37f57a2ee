// The real tarko-server executable: it serves every configured port, keeps
// serving when one port is taken, and ends with the expected messages and
// status for bad command lines and configurations: a configuration it cannot
// use is the operator's to mend, so it ends with status 1, not an abort.

#include <gtest/gtest.h>

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server_process.hpp"

namespace tarko::e2e {
namespace {

TEST(ServerProcess, ServesEveryConfiguredPort) {
    // The ports are drawn first because they go into the configuration text; the order is name,
    // master, game.
    const auto ports = free_udp_ports(3);
    ServerProcess server(three_role_config(ports[0], ports[1], ports[2]));

    // The summary is awaited first, and the per-port lines are then looked up in out(). This
    // requires the server to print every "Starting" line before the summary, and it works because
    // wait_for_line() keeps the lines it passes.
    const auto summary = server.wait_for_line("Listening on UDP ports");
    ASSERT_TRUE(summary) << server.out() << server.err();
    EXPECT_EQ(summary->find("failed"), std::string::npos) << *summary;
    for (const auto& [type, port] :
         {std::pair{"NameServer", ports[0]}, std::pair{"MasterServer", ports[1]},
          std::pair{"GameServer", ports[2]}}) {
        const auto line = fmt::format("Starting {} on port {}", type, port);
        EXPECT_NE(server.out().find(line), std::string::npos) << line;
        EXPECT_NE(summary->find(fmt::format("{} ({})", port, type)), std::string::npos);
    }

    for (const auto port : ports)
        EXPECT_TRUE(transport_handshake(port)) << "port " << port;

    // SIGTERM has to lead to an orderly exit with code 0. A server killed by the signal would
    // report `signaled` and fail here.
    const auto status = server.stop();
    EXPECT_TRUE(status.exited && status.code == 0) << server.err();
}

TEST(ServerProcess, PortTakenByAnotherProgramLeavesTheOthersServed) {
    // Declared before the server and so destroyed after it: the port stays taken for the server's
    // whole life.
    UdpPortHolder taken;
    const auto ports = free_udp_ports(2);
    ServerProcess server(three_role_config(ports[0], ports[1], taken.port()));

    // One line reports both outcomes, so the same summary is searched for the failed port; the
    // handshakes below then show that the other two really answer.
    const auto summary = server.wait_for_line("Listening on");
    ASSERT_TRUE(summary) << server.out() << server.err();
    EXPECT_NE(summary->find(fmt::format("failed to bind: {} (GameServer)", taken.port())),
              std::string::npos)
        << *summary;
    EXPECT_NE(server.out().find(fmt::format("Failed to bind GameServer to port {}!", taken.port())),
              std::string::npos);
    EXPECT_TRUE(transport_handshake(ports[0]));
    EXPECT_TRUE(transport_handshake(ports[1]));
}

// A second instance started by mistake on the first one's ports must not
// share them: it names them as unbound, and the first keeps their traffic.
TEST(ServerProcess, SecondInstanceReportsTheFirstOnesPortsAndServesNothingOnThem) {
    const auto ports = free_udp_ports(5);
    ServerProcess first(three_role_config(ports[0], ports[1], ports[2]));
    ASSERT_TRUE(first.wait_for_line("Listening on UDP ports")) << first.out() << first.err();

    ServerProcess same_ports(three_role_config(ports[0], ports[1], ports[2]));
    const auto status = same_ports.wait_exit();
    ASSERT_TRUE(status) << "the second instance is still running";
    EXPECT_TRUE(status->exited && status->code == 1);
    EXPECT_EQ(same_ports.err(), "No configured port could be bound: nothing to serve\n");
    EXPECT_NE(same_ports.out().find(fmt::format(
                  "Listening on no UDP port; failed to bind: {} (GameServer), {} (MasterServer), "
                  "{} (NameServer)",
                  ports[2], ports[1], ports[0])),
              std::string::npos)
        << same_ports.out();

    ServerProcess one_shared(three_role_config(ports[3], ports[4], ports[2]));
    const auto summary = one_shared.wait_for_line("Listening on UDP ports");
    ASSERT_TRUE(summary) << one_shared.out() << one_shared.err();
    EXPECT_NE(summary->find(fmt::format("; failed to bind: {} (GameServer)", ports[2])),
              std::string::npos)
        << *summary;
    const std::string game_client = "constructed with GameServer handler";
    ASSERT_TRUE(transport_handshake(ports[2]));
    EXPECT_TRUE(first.wait_for_line(game_client)) << "the first instance lost its port";
    EXPECT_TRUE(transport_handshake(ports[3]));
    ASSERT_TRUE(one_shared.wait_for_line("constructed with NameServer handler"));
    EXPECT_EQ(one_shared.out().find(game_client), std::string::npos) << one_shared.out();
}

// A child exists for its one port: when another process holds it, the child
// reports it and ends, and the parent serves its own ports on and tries the
// child again later.
TEST(ServerProcess, ChildWhosePortIsTakenEndsAndTheParentServesOn) {
    UdpPortHolder taken;
    const auto ports = free_udp_ports(2);
    ServerProcess server(servers_config({server_entry(ports[0]), server_entry(ports[1]),
                                         server_entry(taken.port(), {"subprocess: true"})}));
    const auto child_summary =
        server.wait_for_line(fmt::format("failed to bind: {} (GameServer)", taken.port()));
    ASSERT_TRUE(child_summary) << server.out() << server.err();
    EXPECT_NE(child_summary->find("Subprocess "), std::string::npos) << *child_summary;
    EXPECT_TRUE(server.wait_for_line(
        fmt::format("Restarting the subprocess for GameServer on port {}", taken.port())))
        << server.out();
    server.read_available();  // the child wrote its line before it ended
    EXPECT_NE(server.err().find("No configured port could be bound: nothing to serve"),
              std::string::npos)
        << server.err();
    EXPECT_TRUE(transport_handshake(ports[0]));
}

// --help and --version print on standard output and exit 0 without reading
// the configuration (the working directory holds none).
TEST(ServerProcess, HelpAndVersionPrintAndExit) {
    for (const auto& [option, start] :
         {std::pair{"--help", "Usage: tarko-server [--config PATH]\n"},
          std::pair{"--version", "tarko-server "}}) {
        ServerProcess server(std::nullopt, {option});
        const auto status = server.wait_exit();
        ASSERT_TRUE(status) << option << " started the server";
        EXPECT_TRUE(status->exited && status->code == 0) << option;
        EXPECT_TRUE(server.out().starts_with(start)) << server.out();
        EXPECT_EQ(server.err(), "") << option;
    }
}

// One way for the server to end by itself, without a signal from the test. Only the beginning of
// standard error is compared, so a case may leave out a long or variable tail.
struct EndingCase {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> config;  // nullopt: no config.yml at all
    std::string stderr_start;           // what standard error begins with
    std::optional<int> exit_code;       // nullopt: ends through std::terminate
};

void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.name;
}

class ServerEndingTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ServerEndingTest, MessageAndStatus) {
    const auto& c = GetParam();
    ServerProcess server(c.config, c.args);
    const auto status = server.wait_exit();
    ASSERT_TRUE(status) << "still running after " << kPatience.count() << " ms";

    EXPECT_EQ(server.err().substr(0, c.stderr_start.size()), c.stderr_start) << server.err();
    if (c.exit_code) {
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, *c.exit_code);
        EXPECT_EQ(server.err().find('\n'), server.err().size() - 1)
            << "one line and nothing else on the way out";
    } else {
        EXPECT_TRUE(status->signaled && status->signal == SIGABRT)
            << "exited: " << status->exited << " code " << status->code;
    }
}

const std::string kInvalidDescriptor = "Invalid IPC descriptor! Dying...\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerEndingTest,
    ::testing::Values(
        EndingCase{
            "descriptor_with_letter", {"--child-fd", "12a"}, std::nullopt, kInvalidDescriptor, 1},
        EndingCase{"empty_descriptor", {"--child-fd", ""}, std::nullopt, kInvalidDescriptor, 1},
        EndingCase{"invalid_socket_value",
                   {"--child-fd", "18446744073709551615"},
                   std::nullopt,
                   kInvalidDescriptor,
                   1},
        EndingCase{"descriptor_beyond_64_bits",
                   {"--child-fd", "18446744073709551616"},
                   std::nullopt,
                   kInvalidDescriptor,
                   1},
        EndingCase{"descriptor_that_is_not_open",
                   {"--child-fd", "7"},
                   std::nullopt,
                   "std::terminate about to be called in subprocess: Failed to configure IPC "
                   "socket\nChild is about to die!\n",
                   std::nullopt},

        EndingCase{"misspelt_top_level_key",
                   {},
                   std::string("Server:\n  NameServer: []\n"),
                   "Config error at Server: unknown top-level key: Server\n",
                   1},
        EndingCase{"missing_port",
                   {},
                   std::string("Servers:\n  GameServer:\n    - external_address: x\n"),
                   "Config error at Servers.GameServer[0]: missing required key 'port'\n",
                   1},
        EndingCase{"flag_without_value_reads_config_yml",
                   {"--child-fd"},
                   std::nullopt,
                   "Failed to open config file: config.yml\n",
                   1},
        EndingCase{"config_option_names_the_file",
                   {"--config", "elsewhere.yml"},
                   std::string("NoBanner: true\nServers:\n  NameServer: []\n"),
                   "Failed to open config file: elsewhere.yml\n",
                   1},
        EndingCase{"config_option_without_path",
                   {"--config"},
                   std::nullopt,
                   "--config needs the path of a configuration file\n",
                   2},
        EndingCase{"unknown_option",
                   {"--port", "5055"},
                   std::string("NoBanner: true\n"),
                   "unknown option '--port' (tarko-server --help shows the options)\n",
                   2},
        EndingCase{"unknown_region",
                   {},
                   std::string("NoBanner: true\nRegions:\n  - mars\n"),
                   "Unknown region: 'mars'. Valid friendly names: ",
                   1}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace tarko::e2e
