// tarko-probe: a minimal game client for trying a running server by hand.
// It travels the way a player does: authenticates at a name server for an
// application id, presents the token at the master server it is sent to and
// creates a game there, then presents the new token at the game server and
// enters that game, printing every answer on the way.
//
//   tarko-probe [name-server-port (5058)] [application-id (demo)]

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "game_client.hpp"
#include "test_client.hpp"

namespace {

using tarko::e2e::GameClient;
namespace operation = server::operation;
namespace param = server::param;
using tarko::ser::OperationResponseMessage;
using tarko::ser::Value;

std::string text_of(const OperationResponseMessage& response, std::uint8_t key) {
    const auto* text = response.parameters.find_parameter(key).get_if<std::string>();
    return text ? *text : std::string();
}

void print_answer(std::string_view role, const OperationResponseMessage& response) {
    std::printf("%.*s: operation %u answered %d%s%s\n", static_cast<int>(role.size()), role.data(),
                response.operation_code, response.return_code, response.debug_message ? ": " : "",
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

// Connects to 127.0.0.1:`port`, authenticates with `authentication`, sends
// `then` (when given), prints the answers, stays connected for `stay` (so
// that the player can be seen in the admin pages) and disconnects. The last
// answer, or nothing when a step failed (said on standard error).
std::optional<OperationResponseMessage> visit(
    std::string_view role, std::uint16_t port,
    const tarko::ser::OperationRequestMessage& authentication,
    std::optional<tarko::ser::OperationRequestMessage> then = {},
    std::chrono::seconds stay = std::chrono::seconds(0)) {
    GameClient client(port);
    if (!client.ready()) {
        std::fprintf(stderr, "No connection to the %.*s on 127.0.0.1:%u\n",
                     static_cast<int>(role.size()), role.data(), port);
        return std::nullopt;
    }
    std::optional<OperationResponseMessage> last;
    const tarko::ser::OperationRequestMessage* steps[] = {&authentication, then ? &*then : nullptr};
    for (const auto* request : steps) {
        if (request == nullptr)
            break;
        last = client.call(*request);
        if (!last) {
            std::fprintf(stderr, "The %.*s did not answer operation %u\n",
                         static_cast<int>(role.size()), role.data(), request->operation_code);
            return std::nullopt;
        }
        print_answer(role, *last);
        if (last->return_code != 0)
            return std::nullopt;
    }
    if (stay.count() > 0) {
        std::printf("  staying connected for %lld s\n", static_cast<long long>(stay.count()));
        std::fflush(stdout);
        const auto until = std::chrono::steady_clock::now() + stay;
        while (std::chrono::steady_clock::now() < until) {
            client.service();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    client.disconnect();
    // The server has taken the disconnect (and stored the record) once it
    // acknowledged it.
    client.wait_disconnected();
    return last;
}

}  // namespace

int main(int argc, char** argv) {
    const auto name_port = argc > 1 ? port_of(argv[1]) : std::optional<std::uint16_t>(5058);
    const std::string app_id = argc > 2 ? argv[2] : "demo";
    const std::chrono::seconds stay(argc > 3 ? std::atoi(argv[3]) : 0);
    if (!name_port) {
        std::fprintf(stderr,
                     "usage: tarko-probe [name-server-port] [application-id] [seconds in game]\n");
        return 2;
    }

    // Name server: authenticate with the application id.
    const auto named = visit(
        "Name server", *name_port,
        tarko::e2e::request(operation::kAuthenticate, {{param::kApplicationId, Value(app_id)}}));
    if (!named)
        return 1;
    std::printf("  user id: %s\n  token: %s\n  master server: %s\n",
                text_of(*named, param::kUserId).c_str(), text_of(*named, param::kToken).c_str(),
                text_of(*named, param::kAddress).c_str());

    // Master server: present the token, then create a game (its id chosen
    // by the server).
    const auto master_port = port_of_address(text_of(*named, param::kAddress));
    if (!master_port) {
        std::fprintf(stderr, "The master address is not host:port\n");
        return 1;
    }
    const auto created =
        visit("Master server", *master_port,
              tarko::e2e::request(operation::kAuthenticate,
                                  {{param::kToken, Value(text_of(*named, param::kToken))}}),
              tarko::e2e::request(operation::kCreateGame));
    if (!created)
        return 1;
    const std::string game_id = text_of(*created, param::kGameId);
    std::printf("  game: %s\n  game server: %s\n", game_id.c_str(),
                text_of(*created, param::kAddress).c_str());

    // Game server: present the new token and enter the game.
    const auto game_port = port_of_address(text_of(*created, param::kAddress));
    if (!game_port) {
        std::fprintf(stderr, "The game server address is not host:port\n");
        return 1;
    }
    const auto entered =
        visit("Game server", *game_port,
              tarko::e2e::request(operation::kAuthenticate,
                                  {{param::kToken, Value(text_of(*created, param::kToken))}}),
              tarko::e2e::request(operation::kCreateGame, {{param::kGameId, Value(game_id)}}),
              stay);
    if (!entered)
        return 1;
    const auto* actor = entered->parameters.find_parameter(param::kActorNo).get_if<std::int32_t>();
    std::printf("  entered as actor %d\n", actor ? *actor : 0);
    return 0;
}
