// Event fan-out inside one process: a room of 16 actors whose clients are
// real transport connections on loopback. One actor's raise-event request
// (as its datagram payload arrives) goes through the game-server handler:
// decode, parameter schema, receiver routing, one encoding per protocol and
// a queued command on every other actor's transport peer. The figure is
// relayed deliveries (one per receiving actor) per second.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <memory>
#include <vector>

#include "enet/client.hpp"
#include "enet/server.hpp"
#include "log/logger.hpp"
#include "runtime/server_manager.hpp"
#include "server/game_server/game_server_handler.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"
#include "server/world/peer.hpp"

namespace {

using tarko::enet::DeliveryMode;
using tarko::enet::EnetClient;
using tarko::enet::EnetCommand;
using tarko::enet::EnetEndpoint;
using tarko::enet::EnetPeer;
using tarko::enet::EnetPeerConfig;
using tarko::enet::EnetServer;
using tarko::ser::Value;
namespace operation = server::operation;
namespace param = server::param;

constexpr int kActors = 16;
// Queued commands are packed and sent after this many raises, outside the
// timed part unless the benchmark includes flushing.
constexpr int kRaisesPerFlush = 32;

EnetPeerConfig bench_config() {
    EnetPeerConfig config;
    config.command_rate_limit = 0xFFFFFFFF;
    return config;
}

// The room: 16 connected clients, the server side of each with a Peer and a
// game-server handler, all entered into one game.
class Room {
public:
    explicit Room(int v16_clients) : manager_(quiet_config()), transport_server_(bench_config()) {
        spdlog::set_level(spdlog::level::off);
        if (!transport_server_.bind(0, false))
            return;
        transport_server_.set_connect_callback(
            [this](std::shared_ptr<EnetPeer> peer) { server_peers_.push_back(std::move(peer)); });
        const auto address = *EnetEndpoint::from_ip("127.0.0.1", transport_server_.local_port());
        for (int i = 0; i < kActors; ++i) {
            clients_.push_back(std::make_unique<EnetClient>(bench_config()));
            clients_.back()->connect(address);
        }
        for (int round = 0; round < 20000 && server_peers_.size() < clients_.size(); ++round)
            pump();
        if (server_peers_.size() < clients_.size())
            return;

        auto app = server::App::get(manager_, "bench", "1.0");
        game_ = app->get_lobby("", 0)->create_game("room", "", false).game;
        game_->exists = true;
        for (int i = 0; i < kActors; ++i) {
            auto peer = std::make_shared<server::Peer>();
            peer->enet_peer = server_peers_[static_cast<std::size_t>(i)];
            peer->protocol = tarko::ser::make_protocol(1, i < v16_clients ? 6 : 8);
            peer->logger = server::make_console_logger("bench");
            peer->persistent = std::make_unique<server::PeerPersistent>();
            peer->persistent->user_id = "user" + std::to_string(i);
            peer->persistent->app = app;
            auto handler = std::make_unique<server::GameServerHandler>(manager_, peer, false);
            handler->game = game_;
            handler->actor = game_->make_actor(peer);
            handlers_.push_back(std::move(handler));
        }
        ready_ = true;
    }

    bool ready() const { return ready_; }

    // The payload a client sends to raise a typical event to the others:
    // position and rotation as a table.
    EnetCommand raise_command() const {
        tarko::ser::OperationRequestMessage request;
        request.operation_code = operation::kRaiseEvent;
        request.parameters[param::kCode] = Value(std::uint8_t{12});
        auto data = tarko::ser::make_hashtable();
        (*data)[Value(std::uint8_t{0})] = Value(std::vector<float>{1.0f, 2.0f, 3.0f});
        (*data)[Value(std::uint8_t{1})] = Value(std::vector<float>{0.0f, 0.7f, 0.0f, 0.7f});
        request.parameters[param::kData] = Value(std::move(data));
        const auto bytes = handlers_.front()->peer->protocol->encode_message(
            tarko::ser::MessageEnvelope{std::move(request), false});
        EnetCommand command;
        command.header.channel = 0;
        command.header.flags = 0;  // unreliable: nothing waits for acknowledgements
        command.payload = tarko::enet::PayloadBuffer(std::span<const std::uint8_t>(*bytes));
        return command;
    }

    server::GameServerHandler& sender() { return *handlers_.front(); }

    // Packs and sends what the server peers queued; the clients drain their
    // sockets.
    void flush() {
        for (auto& peer : server_peers_)
            peer->flush(false);
        for (auto& client : clients_)
            client->receive();
    }

private:
    static ServerManagerConfig quiet_config() {
        ServerManagerConfig config;
        config.no_banner = true;
        return config;
    }

    void pump() {
        for (auto& c : clients_)
            c->service();
        pollfd readable{transport_server_.socket_fd(), POLLIN, 0};
        if (::poll(&readable, 1, 1) == 1)
            transport_server_.service_self();
        std::uint32_t budget = 0xFFFFFFFF;
        transport_server_.service(budget);
        for (auto& c : clients_)
            c->receive();
    }

    server::ServerManager manager_;
    EnetServer transport_server_;
    std::vector<std::shared_ptr<EnetPeer>> server_peers_;
    std::vector<std::unique_ptr<EnetClient>> clients_;
    std::shared_ptr<server::Game> game_;
    std::vector<std::unique_ptr<server::GameServerHandler>> handlers_;
    bool ready_ = false;
};

void run_fanout(benchmark::State& state, bool flush_timed) {
    Room room(static_cast<int>(state.range(0)));
    if (!room.ready()) {
        state.SkipWithError("the room's clients could not connect");
        return;
    }
    const EnetCommand command = room.raise_command();
    auto& sender = room.sender();
    int since_flush = 0;
    for (auto _ : state) {
        sender.handle_command(command);
        if (++since_flush == kRaisesPerFlush) {
            since_flush = 0;
            if (!flush_timed)
                state.PauseTiming();
            room.flush();
            if (!flush_timed)
                state.ResumeTiming();
        }
    }
    const auto deliveries = state.iterations() * (kActors - 1);
    state.counters["deliveries_per_s"] =
        benchmark::Counter(static_cast<double>(deliveries), benchmark::Counter::kIsRate);
}

// Up to the peers' send queues.
void BM_FanoutToSendQueues(benchmark::State& state) {
    run_fanout(state, false);
}
// Also packing the queued commands into datagrams and handing them to the
// kernel.
void BM_FanoutWithDatagrams(benchmark::State& state) {
    run_fanout(state, true);
}

// Argument: how many of the 16 clients speak GpBinaryV16 (the others V18).
BENCHMARK(BM_FanoutToSendQueues)->Arg(0)->Arg(8);
BENCHMARK(BM_FanoutWithDatagrams)->Arg(0)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
