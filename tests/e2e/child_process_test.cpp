// Servers in child processes, with the real executable: a player's whole road
// through a game server that runs as a child (its game on the master's list
// with the right player count, gone when it ends), a name-server token
// honoured by a master server in a child, a child killed mid-game (its games
// leave the lists, a new child serves), and a child that stops when its
// parent goes.

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game_client.hpp"
#include "http_client.hpp"
#include "master_session.hpp"
#include "server_process.hpp"
#include "test_client.hpp"

namespace tarko::e2e {
namespace {

using ser::Hashtable;
using ser::Value;

// Game-list updates go out every 5001 ms.
constexpr auto kUpdatePatience = std::chrono::milliseconds(8000);

std::string child_config(const std::vector<std::uint16_t>& ports, bool master_in_child,
                         bool game_in_child, std::uint16_t admin_port) {
    const auto in_child = [](bool child) {
        return child ? std::vector<std::string>{"subprocess: true"} : std::vector<std::string>{};
    };
    return servers_config(
        {server_entry(ports[0]), server_entry(ports[1], in_child(master_in_child)),
         server_entry(ports[2], in_child(game_in_child))},
        admin_port != 0 ? admin_http_config(admin_port) : "");
}

// A server with one role in a child process.
class ChildServer {
public:
    // master_in_child alone picks the port and type that child_started looks for: (true, false)
    // gives ports_[1] and MasterServer, (false, true) gives ports_[2] and GameServer. Set just one
    // flag, since with both set only the master server would be waited for.
    ChildServer(bool master_in_child, bool game_in_child, std::uint16_t admin_port = 0)
        : ports_(free_udp_ports(3)),
          child_port_(master_in_child ? ports_[1] : ports_[2]),
          child_type_(master_in_child ? "MasterServer" : "GameServer"),
          process_(child_config(ports_, master_in_child, game_in_child, admin_port)) {}

    // Waits for the next child to start and serve its port; its process id,
    // or 0.
    pid_t child_started() {
        const auto started = process_.wait_for_line("Started subprocess ");
        if (!started)
            return 0;
        std::smatch match;
        if (!std::regex_search(*started, match, std::regex("Started subprocess (\\d+) for")))
            return 0;
        // Logged by the child's own manager, named after its channel.
        const auto serving =
            process_.wait_for_line(fmt::format("Starting {} on port {}", child_type_, child_port_));
        // The tag shows that the line came from a child and not from the parent, which hosts the
        // other roles and writes to the same output.
        if (!serving || serving->find("Subprocess ") == std::string::npos)
            return 0;
        // Starting a server is not yet listening; waiting for this line keeps clients from
        // connecting before the UDP port is open.
        if (!process_.wait_for_line(
                fmt::format("Listening on UDP ports: {} ({})", child_port_, child_type_)))
            return 0;
        // match points into the text held by started, so started has to live until this
        // conversion.
        return static_cast<pid_t>(std::stol(match[1]));
    }

    std::uint16_t name_port() const { return ports_[0]; }
    std::uint16_t master_port() const { return ports_[1]; }
    std::uint16_t game_port() const { return ports_[2]; }
    ServerProcess& process() { return process_; }

private:
    // Members are initialised in this order. ports_ must stay first, because child_port_ and the
    // configuration given to process_ are both read from it.
    std::vector<std::uint16_t> ports_;
    std::uint16_t child_port_;
    std::string child_type_;
    ServerProcess process_;
};

// Name server, master server (creating `game_id`), game server; the client
// inside the game, or null with the failure recorded.
std::unique_ptr<GameClient> travel(ChildServer& server, const std::string& user,
                                   const std::string& game_id) {
    GameClient name(server.name_port());
    EXPECT_TRUE(name.ready());
    const auto named =
        name.call(request(operation::kAuthenticate,
                          {{param::kApplicationId, Value("demo")}, {param::kUserId, Value(user)}}));
    EXPECT_TRUE(named && named->return_code == return_code::kOk);
    if (!named || named->return_code != 0)
        return nullptr;
    name.disconnect();

    GameClient master(server.master_port());
    EXPECT_TRUE(master.ready());
    const auto at_master = master.call(request(
        operation::kAuthenticate, {{param::kToken, Value(text_parameter(*named, param::kToken))}}));
    EXPECT_TRUE(at_master && at_master->return_code == return_code::kOk)
        << (at_master ? at_master->debug_message.value_or("") : "no answer");
    if (!at_master || at_master->return_code != 0)
        return nullptr;
    const auto sent =
        master.call(request(operation::kCreateGame, {{param::kGameId, Value(game_id)}}));
    EXPECT_TRUE(sent && sent->return_code == return_code::kOk);
    if (!sent || sent->return_code != 0)
        return nullptr;
    EXPECT_EQ(text_parameter(*sent, param::kAddress),
              fmt::format("127.0.0.1:{}", server.game_port()));
    master.disconnect();
    EXPECT_TRUE(master.wait_disconnected());

    auto game = std::make_unique<GameClient>(server.game_port());
    EXPECT_TRUE(game->ready());
    const auto admitted = game->call(request(
        operation::kAuthenticate, {{param::kToken, Value(text_parameter(*sent, param::kToken))}}));
    EXPECT_TRUE(admitted && admitted->return_code == return_code::kOk)
        << (admitted ? admitted->debug_message.value_or("") : "no answer");
    if (!admitted || admitted->return_code != 0)
        return nullptr;
    const auto entered =
        game->call(request(operation::kCreateGame, {{param::kGameId, Value(game_id)}}));
    EXPECT_TRUE(entered && entered->return_code == return_code::kOk);
    if (!entered || entered->return_code != 0)
        return nullptr;
    return game;
}

// A master-server client in the default lobby, receiving its game lists.
struct Viewer {
    explicit Viewer(ChildServer& server) : session(server.master_port()) {
        const auto authenticated =
            session.authenticate("viewer", {{param::kLobbyStats, Value(false)}});
        joined = authenticated && authenticated->return_code == return_code::kOk &&
                 session.call(operation::kJoinLobby) &&
                 session.wait_event(event_code::kGameList).has_value();
    }

    // Waits for a game list in which `game_id` shows as `check` wants it.
    bool sees(const std::string& game_id, const std::function<bool(const Hashtable*)>& check,
              std::function<void()> meanwhile = {}) {
        const auto deadline = std::chrono::steady_clock::now() + kUpdatePatience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (meanwhile)
                meanwhile();
            const auto list =
                session.wait_event(event_code::kGameList, std::chrono::milliseconds(200));
            if (!list)
                continue;
            const auto* games = table_parameter(list->parameters, param::kGameList);
            if (games == nullptr)
                continue;
            const auto it = games->find(Value(game_id));
            if (it == games->end())
                continue;
            const auto* properties = it->second.get_if<ser::HashtablePtr>();
            if (check(properties && *properties ? properties->get() : nullptr))
                return true;
        }
        return false;
    }

    MasterSession session;
    bool joined = false;
};

std::function<bool(const Hashtable*)> players(std::uint8_t count) {
    return [count](const Hashtable* properties) {
        return properties != nullptr && properties->contains(Value(game_keys::kPlayerCount)) &&
               properties->at(Value(game_keys::kPlayerCount)) == Value(count);
    };
}

bool removed(const Hashtable* properties) {
    return properties != nullptr && properties->contains(Value(game_keys::kRemoved));
}

TEST(ChildProcess, WholeJourneyThroughAGameServerInAChild) {
    ChildServer server(false, true);
    ASSERT_NE(server.child_started(), 0) << server.process().out() << server.process().err();
    Viewer viewer(server);
    ASSERT_TRUE(viewer.joined);

    auto player = travel(server, "ann", "child-room");
    ASSERT_TRUE(player) << server.process().out();
    // The player is serviced while the viewer waits, so the count of 1 is observed on a connection
    // that is kept going.
    EXPECT_TRUE(viewer.sees("child-room", players(1), [&] { player->service(); }));

    player->disconnect();
    EXPECT_TRUE(viewer.sees("child-room", removed));
}

TEST(ChildProcess, TokensCrossBetweenParentAndAChildMasterServer) {
    ChildServer server(true, false);
    ASSERT_NE(server.child_started(), 0) << server.process().out() << server.process().err();
    // Name server in the parent, master server in the child, game server in
    // the parent again.
    auto player = travel(server, "bob", "parent-room");
    // A non-null player means that both crossings worked: the child accepted the parent's token,
    // and the parent accepted the one the child handed out.
    ASSERT_TRUE(player) << server.process().out();
}

TEST(ChildProcess, KilledChildLeavesTheListsAndANewOneServes) {
    ChildServer server(false, true);
    const pid_t first = server.child_started();
    ASSERT_NE(first, 0) << server.process().out() << server.process().err();
    Viewer viewer(server);
    ASSERT_TRUE(viewer.joined);
    auto doomed = travel(server, "ann", "doomed");
    ASSERT_TRUE(doomed);
    // The game must be seen listed before the kill, so that the later removal is a real change.
    ASSERT_TRUE(viewer.sees("doomed", players(1), [&] { doomed->service(); }));

    // SIGKILL gives the child no chance to clean up or say goodbye, so the removal of its games
    // has to come from the surviving parent.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(server.process().wait_for_line(fmt::format(
        "Lost the subprocess {} for GameServer on port {}", first, server.game_port())));
    EXPECT_TRUE(viewer.sees("doomed", removed));

    // The same check as for the first child, now for its replacement, which has to serve the same
    // configured port.
    const pid_t second = server.child_started();
    ASSERT_NE(second, 0) << server.process().out();
    EXPECT_NE(second, first);
    EXPECT_NE(
        server.process().out().find(fmt::format("Subprocess {} was killed by signal 9", first)),
        std::string::npos);
    // The viewer's master server lives in the parent, so its session has to outlast the death of
    // the game server child.
    EXPECT_TRUE(viewer.session.ping());
    auto reborn = travel(server, "bob", "reborn");
    ASSERT_TRUE(reborn);
    EXPECT_TRUE(viewer.sees("reborn", players(1), [&] { reborn->service(); }));
}

TEST(ChildProcess, ParentAndChildEachServeTheirOwnAdminPort) {
    const std::uint16_t admin_port = free_tcp_port();
    ChildServer server(false, true, admin_port);
    ASSERT_NE(server.child_started(), 0) << server.process().out() << server.process().err();
    // A named copy is needed because match keeps iterators into the searched string and is read
    // again further down.
    const std::string out = server.process().out();
    std::smatch match;
    // The child's admin port is not in the configuration written here, so it is read from the log.
    // The Subprocess tag keeps the parent's own HTTP line from matching.
    ASSERT_TRUE(std::regex_search(
        out, match,
        std::regex(
            "Subprocess \\d+ ServerManager\\] \\[info\\] Initializing HTTP Server on port (\\d+)")))
        << out;
    const auto child_admin_port = static_cast<std::uint16_t>(std::stoi(match[1]));
    ASSERT_NE(child_admin_port, admin_port);

    // The parent's health leaves the child's port to the child.
    const auto parent = http_get(admin_port, "/healthz");
    ASSERT_TRUE(parent);
    EXPECT_EQ(parent->status, 200) << parent->body;
    const auto child = http_get(child_admin_port, "/healthz");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->status, 200) << child->body;
}

TEST(ChildProcess, ChildStopsWhenTheParentCloses) {
    ChildServer server(false, true);
    ASSERT_NE(server.child_started(), 0) << server.process().out() << server.process().err();
    const auto status = server.process().stop();
    EXPECT_TRUE(status.exited && status.code == 0);
    // The output ends only when the child, which shares it, ended too.
    const auto& out = server.process().out();
    const auto stopping = out.find("Parent has closed the IPC connection. Stopping...");
    ASSERT_NE(stopping, std::string::npos) << out;
    EXPECT_NE(out.rfind("Subprocess ", stopping), std::string::npos);
    EXPECT_EQ(server.process().err().find("std::terminate"), std::string::npos)
        << "the child ends normally";
}

}  // namespace
}  // namespace tarko::e2e
