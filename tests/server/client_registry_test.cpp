// The registry of connected clients: the counts per role follow every way a
// client comes and goes, and a handler being destroyed no longer counts
// itself (its destructor may look at the registry).

#include "server/client_registry.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace server {
namespace {

struct Counts {
    std::size_t all = 0;
    std::size_t name = 0;
    std::size_t master = 0;
    std::size_t game = 0;
    bool operator==(const Counts&) const = default;
};

Counts counts_of(const ClientRegistry& registry) {
    return {registry.size(), registry.count(ServerType::NameServer),
            registry.count(ServerType::MasterServer), registry.count(ServerType::GameServer)};
}

// A handler that notes what the registry says while it is being destroyed.
class NotingHandler final : public ClientHandler {
public:
    NotingHandler(ServerType role, const ClientRegistry& registry, std::vector<Counts>& seen)
        : role_(role), registry_(registry), seen_(seen) {}
    ~NotingHandler() override { seen_.push_back(counts_of(registry_)); }

    ServerType role() const override { return role_; }
    const Peer* client() const override { return nullptr; }
    void slow_update() override {}
    void disconnect_peer() override {}

private:
    ServerType role_;
    const ClientRegistry& registry_;
    std::vector<Counts>& seen_;
};

TEST(ClientRegistry, CountsPerRoleFollowAddsAndRemovals) {
    // Before the registry: its handlers note their destruction here.
    std::vector<Counts> destroyed;
    ClientRegistry registry;
    std::vector<const ClientHandler*> added;
    const auto add = [&](ServerType role) {
        auto handler = std::make_unique<NotingHandler>(role, registry, destroyed);
        added.push_back(handler.get());
        registry.add(std::move(handler));
    };
    const NotingHandler stranger(ServerType::GameServer, registry, destroyed);

    const struct {
        std::string step;
        std::function<void()> run;
        Counts after;
    } steps[] = {
        {"a name-server client", [&] { add(ServerType::NameServer); }, {1, 1, 0, 0}},
        {"a master-server client", [&] { add(ServerType::MasterServer); }, {2, 1, 1, 0}},
        {"a game-server client", [&] { add(ServerType::GameServer); }, {3, 1, 1, 1}},
        {"another game-server client", [&] { add(ServerType::GameServer); }, {4, 1, 1, 2}},
        {"no handler at all", [&] { registry.add(nullptr); }, {4, 1, 1, 2}},
        {"the first game-server client goes", [&] { registry.remove(added[2]); }, {3, 1, 1, 1}},
        {"it goes again", [&] { registry.remove(added[2]); }, {3, 1, 1, 1}},
        {"a handler never added goes", [&] { registry.remove(&stranger); }, {3, 1, 1, 1}},
        {"the master-server client goes", [&] { registry.remove(added[1]); }, {2, 1, 0, 1}},
        {"everybody goes", [&] { registry.clear(); }, {0, 0, 0, 0}},
    };
    for (const auto& s : steps) {
        s.run();
        EXPECT_EQ(counts_of(registry), s.after) << s.step;
    }
    // Each destroyed handler saw the registry without itself; those of a
    // clear saw it empty.
    const std::vector<Counts> seen = {{3, 1, 1, 1}, {2, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 0, 0}};
    EXPECT_EQ(destroyed, seen);
}

TEST(ClientRegistry, KeepsConnectionOrder) {
    // Before the registry: its handlers note their destruction here.
    std::vector<Counts> destroyed;
    ClientRegistry registry;
    std::vector<const ClientHandler*> added;
    for (const auto role : {ServerType::GameServer, ServerType::NameServer,
                            ServerType::MasterServer, ServerType::GameServer}) {
        auto handler = std::make_unique<NotingHandler>(role, registry, destroyed);
        added.push_back(handler.get());
        registry.add(std::move(handler));
    }
    registry.remove(added[1]);
    std::vector<const ClientHandler*> listed;
    for (const auto& handler : registry.handlers())
        listed.push_back(handler.get());
    EXPECT_EQ(listed, (std::vector<const ClientHandler*>{added[0], added[2], added[3]}));
}

}  // namespace
}  // namespace server
