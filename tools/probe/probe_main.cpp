// tarko-probe: one player on the road, for trying a running server by hand.
// It travels the way a game does, on the client library: authenticates at a
// name server for an application id, goes on to the master server the name
// server names, opens a room there (its id chosen by the server), enters it
// on the game server the master server names, stays a while and leaves,
// printing each step.
//
//   tarko-probe [--name HOST:PORT] [--app ID] [--stay SECONDS] [--protocol 16|18] [--encrypt]
//
// Exit status 0 when it got into the room and out again, 1 when the road
// ended early, 2 for a bad command line.

#include <poll.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.hpp"

namespace {

using tarko::client::Client;
using tarko::client::ClientConfig;
using tarko::client::ClientEvent;
using tarko::client::EventKind;

constexpr std::string_view kUsage =
    "usage: tarko-probe [--name HOST:PORT] [--app ID] [--stay SECONDS] [--protocol 16|18] "
    "[--encrypt]\n"
    "  --name      the name server (default 127.0.0.1:5058); a host name is resolved\n"
    "  --app       the application id (default demo)\n"
    "  --stay      seconds to stay in the room, 0 to 3600 (default 0)\n"
    "  --protocol  18 (GpBinaryV18, the default) or 16 (GpBinaryV16)\n"
    "  --encrypt   run the key exchange and send requests encrypted\n";

struct ProbeOptions {
    ClientConfig config;
    std::chrono::seconds stay{0};
};

std::optional<unsigned> number(std::string_view text, unsigned low, unsigned high) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// The options, or nothing (after a line on standard error).
std::optional<ProbeOptions> parse(int argc, char** argv) {
    ProbeOptions options;
    options.config.name_server = "127.0.0.1:5058";
    options.config.app_id = "demo";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        const std::string_view value = has_value ? argv[i + 1] : "";
        if (arg == "--help") {
            std::fputs(kUsage.data(), stdout);
            std::exit(0);
        }
        if (arg == "--encrypt") {
            options.config.encrypt = true;
            continue;
        }
        if (!has_value) {
            std::fprintf(stderr, "tarko-probe: %s needs a value\n%s", argv[i], kUsage.data());
            return std::nullopt;
        }
        ++i;
        if (arg == "--name") {
            options.config.name_server = value;
        } else if (arg == "--app") {
            options.config.app_id = value;
        } else if (arg == "--stay") {
            const auto seconds = number(value, 0, 3600);
            if (!seconds) {
                std::fprintf(stderr, "tarko-probe: --stay takes 0 to 3600 seconds\n");
                return std::nullopt;
            }
            options.stay = std::chrono::seconds(*seconds);
        } else if (arg == "--protocol") {
            if (value != "16" && value != "18") {
                std::fprintf(stderr, "tarko-probe: --protocol is 16 or 18\n");
                return std::nullopt;
            }
            options.config.protocol_minor = value == "16" ? 6 : 8;
        } else {
            std::fprintf(stderr, "tarko-probe: unknown option %s\n%s", argv[i - 1], kUsage.data());
            return std::nullopt;
        }
    }
    if (const auto problem = tarko::client::check_config(options.config)) {
        std::fprintf(stderr, "tarko-probe: %s\n", problem->c_str());
        return std::nullopt;
    }
    return options;
}

const char* reason_text(std::uint8_t code) {
    using tarko::client::DisconnectReason;
    switch (static_cast<DisconnectReason>(code)) {
        case DisconnectReason::Timeout:
            return "time-out";
        case DisconnectReason::Refused:
            return "refused";
        case DisconnectReason::Authentication:
            return "authentication";
        case DisconnectReason::Address:
            return "address";
        default:
            return "ended";
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options)
        return 2;
    Client client(options->config);
    std::printf("Name server %s, application %s\n", options->config.name_server.c_str(),
                options->config.app_id.c_str());
    std::fflush(stdout);
    if (const auto started = client.connect(); !started.ok()) {
        std::fprintf(stderr, "tarko-probe: %s\n", started.text.c_str());
        return 1;
    }
    // When to leave the room: never until it has been entered.
    auto leave_at = std::chrono::steady_clock::time_point::max();
    for (;;) {
        client.service();
        while (auto event = client.poll()) {
            switch (event->kind) {
                case EventKind::Regions: {
                    const auto& regions = **event->content.get_if<tarko::ser::HashtablePtr>();
                    std::printf("  %zu regions offered\n", regions.size());
                    break;
                }
                case EventKind::Connected: {
                    std::printf("Authenticated as %s\n", event->message.c_str());
                    tarko::client::JoinRequest open;
                    open.mode = tarko::client::JoinMode::Create;
                    client.join(open);
                    break;
                }
                case EventKind::Joined:
                    std::printf("Entered room %s on game server %s as actor %d\n",
                                event->game_id.c_str(), event->message.c_str(), event->actor);
                    if (options->stay.count() > 0)
                        std::printf("  staying for %lld s\n",
                                    static_cast<long long>(options->stay.count()));
                    leave_at = std::chrono::steady_clock::now() + options->stay;
                    break;
                case EventKind::Error:
                    std::printf("The server refused operation %u with %d%s%s\n", event->code,
                                event->return_code, event->message.empty() ? "" : ": ",
                                event->message.c_str());
                    if (client.state() == tarko::client::ClientState::Lobby)
                        return 1;
                    break;
                case EventKind::Left:
                    std::printf("Left the room\n");
                    return 0;
                case EventKind::Disconnected:
                    std::printf("The road ended (%s): %s\n", reason_text(event->code),
                                event->message.c_str());
                    return 1;
                default:
                    break;
            }
            std::fflush(stdout);
        }
        if (std::chrono::steady_clock::now() >= leave_at) {
            leave_at = std::chrono::steady_clock::time_point::max();
            client.leave();
        }
        pollfd wake{client.connection() ? client.connection()->fd() : -1, POLLIN, 0};
        ::poll(&wake, wake.fd >= 0 ? 1 : 0, 20);
    }
}
