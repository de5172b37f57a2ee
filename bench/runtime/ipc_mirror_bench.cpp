// The game mirror between processes. Throughput: game updates of 1,000
// changing games sent by one process through the IPC channel and applied to
// the world of another (decode, find the mirror, apply the lobby properties,
// tell the lobby listeners), in records per second; the goal is 200,000/s, so
// that a master with ten children hosting 1,000 changing games each stays
// current. Latency: from a property change in a child process to the lobby
// listener of the parent's master server (where game-list updates are
// collected), a round trip through a real child-mode server manager.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "log/logger.hpp"
#include "runtime/ipc_channel.hpp"
#include "runtime/server_manager.hpp"
#include "runtime/subprocess.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/game_mirror.hpp"
#include "server/world/lobby.hpp"

namespace {

using server::IpcChannel;
using server::ServerConfig;
using server::ServerManager;
using server::ServerManagerOptions;
namespace game_keys = server::game_keys;
namespace param = server::param;
using tarko::ser::EventMessage;
using tarko::ser::Hashtable;
using tarko::ser::MessageEnvelope;
using tarko::ser::Value;

constexpr int kGames = 1000;
constexpr int kBatch = 20000;
constexpr const char* kAddress = "127.0.0.1:5056";

ServerManagerConfig mirror_config(std::uint16_t port, bool subprocess) {
    ServerConfig game;
    game.type = ServerType::GameServer;
    game.port = port;
    game.external_address = kAddress;
    game.subprocess = subprocess;
    game.served_elsewhere = !subprocess;
    ServerManagerConfig config;
    config.no_banner = true;
    config.servers.push_back(game);
    return config;
}

// The update record a game in another process sends after a change: the
// whole game as its host writes it (every well-known property, two custom
// ones of which one is listed in the lobby, the flags and the user ids of
// its `players` actors).
EventMessage game_update(int game, std::uint8_t players) {
    EventMessage event;
    event.code = server::kGameUpdateKind;
    event.parameters[param::kGameId] = Value("game-" + std::to_string(game));
    event.parameters[param::kAddress] = Value(std::string(kAddress));
    event.parameters[param::kLobbyName] = Value(std::string());
    event.parameters[param::kLobbyType] = Value(std::uint8_t{0});
    event.parameters[param::kApplicationId] = Value(std::string("bench"));
    event.parameters[param::kAppVersion] = Value(std::string("1.0"));
    auto table = std::make_shared<Hashtable>();
    (*table)[Value(game_keys::kPlayerCount)] = Value(players);
    (*table)[Value(game_keys::kIsOpen)] = Value(true);
    (*table)[Value(game_keys::kIsVisible)] = Value(true);
    (*table)[Value(game_keys::kMaxPlayers)] = Value(std::uint8_t{16});
    (*table)[Value(game_keys::kLobbyPropertyNames)] = Value(std::vector<std::string>{"map"});
    (*table)[Value(game_keys::kMasterClientId)] = Value(std::int32_t{1});
    (*table)[Value(game_keys::kPlayerTtl)] = Value(std::int32_t{0});
    (*table)[Value(game_keys::kEmptyRoomTtl)] = Value(std::int32_t{0});
    (*table)[Value(std::string("map"))] = Value("map-" + std::to_string(players % 7));
    (*table)[Value(std::string("mode"))] = Value(std::int32_t{players % 3});
    event.parameters[param::kGameProperties] = Value(tarko::ser::HashtablePtr(table));
    event.parameters[server::mirror_param::kFlags] = Value(std::uint8_t{3});
    std::vector<std::string> seated;
    for (int i = 0; i < players; ++i)
        seated.push_back(fmt::format("{:032X}", game * 16 + i));
    event.parameters[server::mirror_param::kSeatedUsers] = Value(std::move(seated));
    return event;
}

// The receiving process: applies every update to its world and writes one
// byte to `ack` after each batch. Never returns.
[[noreturn]] void apply_updates(std::unique_ptr<IpcChannel> channel, int ack) {
    ServerManager manager(mirror_config(5056, false));
    auto lobby = server::App::get(manager, "bench", "1.0")->get_lobby("", 0);
    // A master-server client listening, as in a real parent.
    std::size_t changes = 0;
    auto listener = lobby->add_listener(
        {[&](const std::shared_ptr<server::Game>&) { ++changes; }, [](server::Game&) {}});
    long applied = 0;
    for (;;) {
        server::IpcReceived received;
        try {
            received = channel->receive();
        } catch (const server::IpcError&) {
            ::_exit(0);
        }
        if (!received.message) {
            channel->wait_readable(-1);
            continue;
        }
        server::apply_game_update(manager, std::get<EventMessage>(received.message->message), 1);
        if (++applied % kBatch == 0) {
            const char byte = 1;
            if (::write(ack, &byte, 1) != 1)
                ::_exit(1);
        }
    }
}

// CPU seconds (user + system) the process `pid` has used so far.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command name, which ends with the last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void send_all(IpcChannel& channel, const MessageEnvelope& message) {
    channel.send(message);
    while (channel.pending_output() > 0) {
        pollfd writable{channel.descriptor(), POLLOUT, 0};
        ::poll(&writable, 1, 1000);
        channel.flush();
    }
}

void BM_MirrorThroughput(benchmark::State& state) {
    server::named_logger("ServerManager")->set_level(spdlog::level::warn);
    auto channel = IpcChannel::create_pair();
    int ack[2];
    if (::pipe(ack) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ack[0]);
        auto theirs = IpcChannel::wrap(::dup(channel->partner_descriptor()));
        channel.reset();
        apply_updates(std::move(theirs), ack[1]);
    }
    ::close(ack[1]);
    channel->close_partner();

    std::vector<MessageEnvelope> updates;
    std::size_t frame_bytes = 0;
    for (int i = 0; i < kGames; ++i) {
        updates.push_back(MessageEnvelope{game_update(i, static_cast<std::uint8_t>(1 + i % 16))});
        tarko::ser::Bytes frame;
        IpcChannel::append_frame(frame, updates.back());
        frame_bytes += frame.size();
    }
    std::size_t next = 0;
    const double receiver_start = cpu_seconds(pid);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            send_all(*channel, updates[next]);
            next = (next + 1) % updates.size();
        }
        char byte = 0;
        if (::read(ack[0], &byte, 1) != 1) {
            state.SkipWithError("the receiving process ended");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    // On a loaded machine the real time says little; the receiver's CPU
    // time per record bounds what a quiet core would do.
    state.counters["receiver_cpu_us_per_record"] = (cpu_seconds(pid) - receiver_start) * 1e6 /
                                                   static_cast<double>(state.iterations() * kBatch);
    // One record per change; its size on the channel, averaged over games
    // of 1 to 16 players.
    state.counters["bytes_per_record"] = static_cast<double>(frame_bytes) / kGames;
    channel.reset();
    ::waitpid(pid, nullptr, 0);
    ::close(ack[0]);
}
BENCHMARK(BM_MirrorThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

// The child: a real child-mode manager that changes its game's "open" flag
// whenever a byte arrives on `trigger`. Never returns.
[[noreturn]] void change_on_trigger(const std::string& descriptor, int trigger) {
    ServerManager manager(IpcChannel::wrap(std::stoi(descriptor)));
    auto game = server::App::get(manager, "bench", "1.0")
                    ->get_lobby("", 0)
                    ->create_game("latency", kAddress, true)
                    .game;
    // Opened here: this process hosts it and reports its changes.
    game->open({});
    bool open = true;
    char byte = 0;
    while (::read(trigger, &byte, 1) == 1) {
        open = !open;
        Hashtable change;
        change[Value(game_keys::kIsOpen)] = Value(open);
        (void)game->set_properties(change);
    }
    ::_exit(0);
}

void BM_PropertyChangeToMasterList(benchmark::State& state) {
    server::named_logger("ServerManager")->set_level(spdlog::level::warn);
    int trigger[2];
    if (::pipe(trigger) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    pid_t child = -1;
    server::handle_start_subprocess = [&](const std::string& descriptor) -> std::optional<pid_t> {
        child = ::fork();
        if (child == 0) {
            ::close(trigger[1]);
            change_on_trigger(descriptor, trigger[0]);
        }
        return child;
    };
    // A port nobody listens on: the child binds it, the parent only knows it.
    ServerManager parent(mirror_config(0, true));
    ::close(trigger[0]);
    auto lobby = server::App::get(parent, "bench", "1.0")->get_lobby("", 0);
    bool changed = false;
    auto listener = lobby->add_listener(
        {[&](const std::shared_ptr<server::Game>&) { changed = true; }, [](server::Game&) {}});
    for (auto _ : state) {
        changed = false;
        const char byte = 1;
        if (::write(trigger[1], &byte, 1) != 1) {
            state.SkipWithError("the child ended");
            break;
        }
        while (!changed)
            parent.tick();
    }
    lobby->remove_listener(listener);
    ::close(trigger[1]);
    ::waitpid(child, nullptr, 0);
    server::handle_start_subprocess = nullptr;
}
BENCHMARK(BM_PropertyChangeToMasterList)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
