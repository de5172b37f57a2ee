// What a kept seat costs the game server: the heap bytes an inactive actor
// holds with an empty backlog and with a full one (1,000 reliable events of
// 32 bytes, the default count bound), and the CPU of one drop-and-rejoin of
// an actor (deactivate, keep the events raised meanwhile, reactivate on a
// new connection, queue the backlog on its transport peer). The Game and
// World classes are driven directly, without a network.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/heap_bytes.hpp"
#include "enet/peer.hpp"
#include "log/logger.hpp"
#include "runtime/server_manager.hpp"
#include "ser/protocol.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/world/app.hpp"
#include "server/world/event.hpp"
#include "server/world/event_relay.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"
#include "server/world/peer.hpp"
#include "tests/enet/test_support.hpp"

namespace {

using tarko::enet::EnetPeer;
using tarko::enet::EnetPeerConfig;
using tarko::enet::testing::NullSocket;
using tarko::ser::Value;

constexpr std::size_t kBacklogEvents = 1000;  // the default bounds
constexpr std::size_t kBacklogBytes = 1 << 20;
constexpr std::size_t kContentBytes = 32;
constexpr int kActors = 200;

ServerManagerConfig quiet_config() {
    ServerManagerConfig config;
    config.no_banner = true;
    return config;
}

// A transport peer that accepted a client's connection: it queues what the
// game sends.
std::shared_ptr<EnetPeer> connected_peer(const std::shared_ptr<NullSocket>& socket) {
    EnetPeerConfig config;
    config.command_rate_limit = 0xFFFFFFFF;
    auto peer = std::make_shared<EnetPeer>(config);
    tarko::enet::AcceptedConnection handshake;
    handshake.peer_id = 1;
    handshake.challenge = 0x5EA7;
    peer->accept(socket, *tarko::enet::EnetEndpoint::from_ip("10.0.0.1", 4000), handshake);
    return peer;
}

// A game with `actors` players in it (no transport unless given one later).
class Room {
public:
    explicit Room(int actors) : manager_(quiet_config()) {
        spdlog::set_level(spdlog::level::off);
        app_ = server::App::get(manager_, "bench", "1.0");
        game_ = app_->get_lobby("", 0)->create_game("room", "", false).game;
        game_->exists = true;
        game_->player_ttl = 30000;
        for (int i = 0; i < actors; ++i) {
            peers_.push_back(new_peer("user" + std::to_string(i)));
            actors_.push_back(game_->make_actor(peers_.back()));
        }
    }

    std::shared_ptr<server::Peer> new_peer(const std::string& user) const {
        auto peer = std::make_shared<server::Peer>();
        peer->protocol = tarko::ser::make_protocol(1, 8);
        peer->persistent = std::make_unique<server::PeerPersistent>();
        peer->persistent->user_id = user;
        peer->persistent->app = app_;
        return peer;
    }

    // A reliable event with 32 bytes of content, as the bots raise.
    static server::Event missed_event(std::int32_t sender) {
        tarko::ser::ParameterMap parameters;
        parameters[server::param::kData] = Value(tarko::ser::Bytes(kContentBytes, 0x2E));
        parameters[server::param::kActorNo] = Value(sender);
        return server::Event(12, sender, std::move(parameters));
    }

    server::Game& game() { return *game_; }
    std::vector<server::Actor*>& actors() { return actors_; }

private:
    server::ServerManager manager_;
    std::shared_ptr<server::App> app_;
    std::shared_ptr<server::Game> game_;
    std::vector<std::shared_ptr<server::Peer>> peers_;
    std::vector<server::Actor*> actors_;
};

// Heap bytes per inactive actor: its seat with an empty backlog, and with a
// backlog of 1,000 events. The events kept are copies each (with the
// encoding measured for the bound), as one raised event reaches every
// inactive receiver.
void BM_InactiveActorMemory(benchmark::State& state) {
    const auto kept = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        Room room(kActors);
        const std::int64_t before = live_heap_bytes();
        for (auto* actor : room.actors())
            room.game().deactivate(*actor, 0, kBacklogEvents, kBacklogBytes);
        const std::int64_t seats = live_heap_bytes();
        for (std::size_t i = 0; i < kept; ++i) {
            const server::Event event = Room::missed_event(1);
            for (auto* actor : room.actors())
                server::keep_missed(room.game(), *actor, event);
        }
        const std::int64_t full = live_heap_bytes();
        state.counters["bytes_per_seat"] =
            static_cast<double>(seats - before) / static_cast<double>(kActors);
        state.counters["bytes_per_inactive_actor"] =
            static_cast<double>(full - before) / static_cast<double>(kActors);
        if (kept > 0)
            state.counters["bytes_per_kept_event"] =
                static_cast<double>(full - seats) / static_cast<double>(kActors * kept);
    }
}
BENCHMARK(BM_InactiveActorMemory)
    ->Arg(0)
    ->Arg(kBacklogEvents)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One drop and rejoin of an actor in a room of 8 with `missed` reliable
// events raised while it was away: deactivate, keep each event, reactivate
// on the new connection, queue the backlog on its transport peer (at once:
// the server paces it by the peer's queue). The new connection itself is
// made outside the timed part.
void BM_RejoinCycle(benchmark::State& state) {
    const auto missed = static_cast<std::size_t>(state.range(0));
    Room room(8);
    auto& game = room.game();
    server::Actor& actor = *room.actors().back();
    const auto socket = std::make_shared<NullSocket>();
    std::vector<server::Event> raised;
    for (std::size_t i = 0; i < missed; ++i)
        raised.push_back(Room::missed_event(1));
    std::size_t queued = 0;
    std::shared_ptr<server::Peer> peer;
    for (auto _ : state) {
        state.PauseTiming();
        peer = room.new_peer("user7");  // the connection before goes
        peer->enet_peer = connected_peer(socket);
        if (peer->enet_peer->state() != tarko::enet::EnetConnectionState::Connected) {
            state.SkipWithError("the transport peer did not connect");
            break;
        }
        state.ResumeTiming();
        game.deactivate(actor, 0, kBacklogEvents, kBacklogBytes);
        for (const auto& event : raised)
            server::keep_missed(game, actor, event);
        actor.catching_up = game.reactivate(actor, peer);
        queued += actor.catching_up->events().size();
        if (!server::continue_catch_up(actor, ~std::size_t{0}))
            state.SkipWithError("the backlog was not delivered");
        actor.catching_up.reset();
    }
    if (queued != missed * state.iterations())
        state.SkipWithError("not every missed event was kept");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    state.counters["rejoins_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RejoinCycle)->Arg(0)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
