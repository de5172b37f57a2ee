// tarko-probe: a minimal game client for trying a running server by hand.
// It authenticates at a name server for an application id, prints what the
// server answered, and then presents the token at the master server it was
// sent to.
//
//   tarko-probe [name-server-port (5058)] [application-id (demo)]

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "test_client.hpp"

namespace {

using tarko::e2e::TestClient;
using tarko::ser::OperationResponseMessage;
using tarko::ser::Value;

std::string text_of(const OperationResponseMessage& response, std::uint8_t key) {
    const auto* text = response.parameters.find_parameter(key).get_if<std::string>();
    return text ? *text : std::string();
}

void print_answer(std::string_view role, const OperationResponseMessage& response) {
    std::printf("%.*s answered %d%s%s\n", static_cast<int>(role.size()), role.data(),
                response.return_code, response.debug_message ? ": " : "",
                response.debug_message ? response.debug_message->c_str() : "");
}

std::optional<std::uint16_t> port_of(std::string_view text) {
    unsigned port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(port);
}

// The port of an "address:port" text (the master address the name server
// sends back).
std::optional<std::uint16_t> port_of_address(std::string_view address) {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    return port_of(address.substr(colon + 1));
}

// Init for protocol 1.8, and its answer.
bool start_session(TestClient& client) {
    if (!client.connected() || !client.send_init(1, 8))
        return false;
    const auto answer = client.receive();
    return answer && answer->kind() == tarko::ser::MessageKind::InitResponse;
}

}  // namespace

int main(int argc, char** argv) {
    const auto name_port = argc > 1 ? port_of(argv[1]) : std::optional<std::uint16_t>(5058);
    const std::string app_id = argc > 2 ? argv[2] : "demo";
    if (!name_port) {
        std::fprintf(stderr, "usage: tarko-probe [name-server-port] [application-id]\n");
        return 2;
    }

    TestClient name_server(*name_port);
    if (!start_session(name_server)) {
        std::fprintf(stderr, "No connection to the name server on 127.0.0.1:%u\n", *name_port);
        return 1;
    }
    const auto authenticated = name_server.call(tarko::e2e::request(230, {{224, Value(app_id)}}));
    if (!authenticated) {
        std::fprintf(stderr, "The name server did not answer\n");
        return 1;
    }
    print_answer("Name server", *authenticated);
    if (authenticated->return_code != 0)
        return 1;
    const std::string token = text_of(*authenticated, 221);
    const std::string master = text_of(*authenticated, 230);
    std::printf("  user id: %s\n  token: %s\n  master server: %s\n",
                text_of(*authenticated, 225).c_str(), token.c_str(), master.c_str());
    name_server.disconnect();

    const auto master_port = port_of_address(master);
    if (!master_port) {
        std::fprintf(stderr, "The master address is not host:port\n");
        return 1;
    }
    TestClient master_server(*master_port);
    if (!start_session(master_server)) {
        std::fprintf(stderr, "No connection to the master server on 127.0.0.1:%u\n", *master_port);
        return 1;
    }
    const auto admitted = master_server.call(tarko::e2e::request(230, {{221, Value(token)}}));
    if (!admitted) {
        std::fprintf(stderr, "The master server did not answer\n");
        return 1;
    }
    print_answer("Master server", *admitted);
    master_server.disconnect();
    return admitted->return_code == 0 ? 0 : 1;
}
