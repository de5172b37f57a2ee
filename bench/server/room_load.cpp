// Load tool: a room of real client connections over loopback. Each client
// authenticates on a game server that admits unsolicited clients, enters the
// same room, and raises events to the others at a fixed rate; every event
// carries its send time, so each delivery yields a raise-to-delivery
// latency. Reports deliveries per second and latency percentiles.
//
//   bench_server_room_load --port 5057 [--clients 16] [--seconds 10]
//                          [--rate 50] [--reliable]
//
// Only 127.0.0.1; the client count (at most 64) and the run time (at most
// 120 s) are bounded. The transport's command rate limit (1500 per client
// and second) counts the client's own commands, not its acknowledgements of
// what the server sent, so --reliable rooms may run at any rate up to it.

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "enet/client.hpp"
#include "enet/endpoint.hpp"
#include "ser/gp_binary_v18.hpp"
#include "ser/message.hpp"
#include "server/protocol/wire_codes.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tarko::enet::DeliveryMode;
using tarko::enet::EnetClient;
using tarko::enet::EnetCommand;
using tarko::enet::EnetConnectionState;
using tarko::ser::MessageEnvelope;
using tarko::ser::OperationRequestMessage;
using tarko::ser::Value;
namespace event_code = server::event_code;
namespace operation = server::operation;
namespace param = server::param;

constexpr std::uint8_t kLoadEvent = 1;

struct Options {
    std::uint16_t port = 0;
    int clients = 16;
    int seconds = 10;
    int rate = 50;  // events per client per second
    bool reliable = false;
};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

tarko::enet::EnetPeerConfig client_config() {
    tarko::enet::EnetPeerConfig config;
    config.command_rate_limit = 0xFFFFFFFF;
    return config;
}

class LoadClient {
public:
    LoadClient(std::uint16_t port, std::vector<std::int64_t>& latencies)
        : transport_(client_config()), latencies_(latencies) {
        transport_.peer().set_command_callback([this](EnetCommand command) { take(command); });
        if (auto server = tarko::enet::EnetEndpoint::from_ip("127.0.0.1", port))
            transport_.connect(*server);
    }

    int fd() { return transport_.socket().fd(); }
    bool connected() { return transport_.peer().state() == EnetConnectionState::Connected; }
    void pump() {
        transport_.receive();
        transport_.service();
    }

    void send(const MessageEnvelope& envelope, DeliveryMode mode = DeliveryMode::Reliable) {
        if (auto bytes = protocol_.encode_message(envelope))
            transport_.peer().send(*bytes, {0, mode});
    }

    void send_request(std::uint8_t code, tarko::ser::ParameterMap parameters,
                      DeliveryMode mode = DeliveryMode::Reliable) {
        OperationRequestMessage request;
        request.operation_code = code;
        request.parameters = std::move(parameters);
        send(MessageEnvelope{std::move(request), false}, mode);
    }

    void disconnect() {
        transport_.peer().disconnect(false);
        transport_.service();
    }

    void raise(DeliveryMode mode) {
        send_request(operation::kRaiseEvent,
                     {{param::kCode, Value(kLoadEvent)}, {param::kData, Value(now_ns())}}, mode);
    }

    int responses = 0;
    std::int16_t last_return_code = 0;
    std::size_t joins_seen = 0;
    std::uint64_t deliveries = 0;
    bool measuring = false;

private:
    void take(const EnetCommand& command) {
        const std::int64_t arrival = now_ns();
        auto decoded = protocol_.decode_message(
            std::span<const std::uint8_t>(command.payload.data(), command.payload.size()));
        if (!decoded)
            return;
        if (const auto* response =
                std::get_if<tarko::ser::OperationResponseMessage>(&decoded->message)) {
            ++responses;
            last_return_code = response->return_code;
        } else if (const auto* event = std::get_if<tarko::ser::EventMessage>(&decoded->message)) {
            if (event->code == event_code::kJoin) {
                const auto* actors = event->parameters.find_parameter(param::kActorList)
                                         .get_if<std::vector<std::int32_t>>();
                joins_seen = actors ? actors->size() : joins_seen;
            } else if (event->code == kLoadEvent && measuring) {
                if (const auto* sent =
                        event->parameters.find_parameter(param::kData).get_if<std::int64_t>())
                    latencies_.push_back(arrival - *sent);
                ++deliveries;
            }
        }
    }

    EnetClient transport_;
    tarko::ser::GpBinaryV18 protocol_;
    std::vector<std::int64_t>& latencies_;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto number = [&](int low, int high) -> std::optional<int> {
            if (i + 1 >= argc)
                return std::nullopt;
            const int value = std::atoi(argv[++i]);
            if (value < low || value > high)
                return std::nullopt;
            return value;
        };
        std::optional<int> value;
        if (arg == "--port" && (value = number(1, 65535)))
            options.port = static_cast<std::uint16_t>(*value);
        else if (arg == "--clients" && (value = number(2, 64)))
            options.clients = *value;
        else if (arg == "--seconds" && (value = number(1, 120)))
            options.seconds = *value;
        else if (arg == "--rate" && (value = number(1, 10000)))
            options.rate = *value;
        else if (arg == "--reliable")
            options.reliable = true;
        else
            return std::nullopt;
    }
    if (options.port == 0)
        return std::nullopt;
    return options;
}

// Services every client until `done` holds or `limit` passes.
template <class Done>
bool pump_all(std::vector<std::unique_ptr<LoadClient>>& clients, Done done,
              std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    std::vector<pollfd> fds;
    for (auto& client : clients)
        fds.push_back({client->fd(), POLLIN, 0});
    while (!done()) {
        if (Clock::now() >= deadline)
            return false;
        ::poll(fds.data(), fds.size(), 1);
        for (auto& client : clients)
            client->pump();
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: %s --port P [--clients 2..64] [--seconds 1..120] [--rate 1..10000] "
                     "[--reliable]\n",
                     argv[0]);
        return 2;
    }
    std::vector<std::int64_t> latencies;
    latencies.reserve(static_cast<std::size_t>(options->clients) * options->clients *
                      options->rate * options->seconds);
    std::vector<std::unique_ptr<LoadClient>> clients;
    for (int i = 0; i < options->clients; ++i)
        clients.push_back(std::make_unique<LoadClient>(options->port, latencies));
    const auto all = [&](auto predicate) {
        return std::all_of(clients.begin(), clients.end(),
                           [&](const auto& client) { return predicate(*client); });
    };
    if (!pump_all(
            clients, [&] { return all([](LoadClient& c) { return c.connected(); }); },
            std::chrono::seconds(10))) {
        std::fprintf(stderr, "not every client could connect\n");
        return 1;
    }
    // Init, authenticate, enter one after the other: the first opens the room.
    const std::string room = "load-" + std::to_string(now_ns());
    for (auto& client : clients) {
        tarko::ser::InitMessage init;
        init.protocol_major = 1;
        init.protocol_minor = 8;
        client->send(MessageEnvelope{init, false});
        client->send_request(operation::kAuthenticate, {{param::kApplicationId, Value("load")}});
        client->send_request(
            operation::kJoinGame,
            {{param::kGameId, Value(room)}, {param::kCreateIfNotExists, Value(std::uint8_t{1})}});
        if (!pump_all(
                clients, [&] { return client->responses >= 2; }, std::chrono::seconds(10)) ||
            client->last_return_code != 0) {
            std::fprintf(stderr, "a client could not enter (return code %d)\n",
                         client->last_return_code);
            return 1;
        }
    }
    const auto everybody = static_cast<std::size_t>(options->clients);
    if (!pump_all(
            clients, [&] { return clients.back()->joins_seen == everybody; },
            std::chrono::seconds(10))) {
        std::fprintf(stderr, "the room did not fill\n");
        return 1;
    }

    const DeliveryMode mode = options->reliable ? DeliveryMode::Reliable : DeliveryMode::Unreliable;
    for (auto& client : clients)
        client->measuring = true;
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / options->rate);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(options->seconds);
    auto next_round = start;
    std::uint64_t raised = 0;
    std::vector<pollfd> fds;
    for (auto& client : clients)
        fds.push_back({client->fd(), POLLIN, 0});
    while (Clock::now() < end) {
        if (Clock::now() >= next_round) {
            for (auto& client : clients) {
                client->raise(mode);
                ++raised;
            }
            next_round += interval;
        }
        ::poll(fds.data(), fds.size(), 0);
        for (auto& client : clients)
            client->pump();
    }
    // Let the last events arrive (bounded), then stop counting.
    const std::uint64_t expected = raised * (everybody - 1);
    pump_all(
        clients,
        [&] {
            std::uint64_t got = 0;
            for (auto& client : clients)
                got += client->deliveries;
            return got >= expected;
        },
        std::chrono::seconds(2));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& client : clients)
        client->disconnect();

    std::uint64_t delivered = 0;
    for (auto& client : clients)
        delivered += client->deliveries;
    std::sort(latencies.begin(), latencies.end());
    const auto percentile = [&](double p) {
        if (latencies.empty())
            return 0.0;
        const auto index = static_cast<std::size_t>(p * static_cast<double>(latencies.size() - 1));
        return static_cast<double>(latencies[index]) / 1000.0;
    };
    std::printf("clients %d, %s, %d events/s each, %.1f s\n", options->clients,
                options->reliable ? "reliable" : "unreliable", options->rate, elapsed);
    std::printf(
        "raised %llu, delivered %llu of %llu (%.2f%%)\n", static_cast<unsigned long long>(raised),
        static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(expected),
        expected ? 100.0 * static_cast<double>(delivered) / static_cast<double>(expected) : 0.0);
    std::printf("deliveries per second %.0f\n", static_cast<double>(delivered) / elapsed);
    std::printf("latency us: p50 %.0f, p99 %.0f, max %.0f\n", percentile(0.50), percentile(0.99),
                percentile(1.0));
    return 0;
}
