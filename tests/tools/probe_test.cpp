// tarko-probe against a server on this machine: the whole road, and the
// ways it ends early. Its name server may be anywhere; these tests keep to
// loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "server_process.hpp"

namespace tarko::e2e {
namespace {

struct ProbeCase {
    const char* name;
    std::vector<std::string> args;  // "{name}" stands for the name server's address
    int status;
    const char* says;  // on standard output (status 0, 1) or standard error (2)
};

std::vector<std::string> filled(std::vector<std::string> args, const std::string& name_server) {
    for (auto& arg : args) {
        if (arg == "{name}")
            arg = name_server;
    }
    return args;
}

TEST(Probe, TravelsTheRoadOrSaysWhereItEnded) {
    const auto ports = free_udp_ports(4);
    ServerProcess server(three_role_config(ports[0], ports[1], ports[2]));
    ASSERT_TRUE(server.wait_for_line("Listening on UDP ports"));
    const std::string name_server = fmt::format("127.0.0.1:{}", ports[0]);
    const std::string localhost = fmt::format("localhost:{}", ports[0]);
    const std::string nobody = fmt::format("127.0.0.1:{}", ports[3]);
    const ProbeCase cases[] = {
        {"whole road", {"--name", "{name}", "--app", "demo"}, 0, "as actor 1"},
        {"by host name, V16, encrypted",
         {"--name", localhost, "--protocol", "16", "--encrypt"},
         0,
         "Left the room"},
        {"nobody listens", {"--name", nobody}, 1, "The road ended (refused)"},
        {"unknown option", {"--frobnicate", "1"}, 2, "unknown option --frobnicate"},
        {"not host:port", {"--name", "5058"}, 2, "is not host:port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerProcess probe(std::nullopt, filled(c.args, name_server), {}, TARKO_PROBE_EXE);
        const auto status = probe.wait_exit();
        ASSERT_TRUE(status && status->exited);
        EXPECT_EQ(status->code, c.status) << probe.out() << probe.err();
        const std::string& text = c.status == 2 ? probe.err() : probe.out();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace tarko::e2e
