// The node's handling of what arrives on the channel, without Redis: records
// are fed to `receive` as Redis would hand them over.

#include "cluster/cluster_node.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "server/world/game_key.hpp"
#include "log/logger.hpp"
#include "server/protocol/wire_codes.hpp"

namespace server::cluster {
namespace {

using tarko::ser::Bytes;
using tarko::ser::EventMessage;
using tarko::ser::Value;

// Stands in for the server around the node. Time is a plain field, and scheduling and watching do
// nothing, so the node acts only when a test calls it and no Redis connection or real waiting is
// involved.
class FakeHost final : public ClusterHost {
public:
    std::int64_t elapsed_ms() override { return now; }
    // The callback is dropped, so timed work never runs by itself; tests call expire_silent_nodes
    // directly.
    void schedule(std::int64_t, std::function<void()>) override {}
    bool watch(int, std::function<void()>) override { return true; }
    void unwatch(int) override {}
    // Only notes the record and leaves `games` alone; game_from fills that list.
    void apply_record(Origin origin, const EventMessage& record) override {
        applied.emplace_back(origin, record);
    }
    std::vector<EventMessage> state_records() override { return {}; }
    Heartbeat heartbeat() override { return {}; }
    std::size_t drop_games_of(Origin origin,
                              const std::function<bool(std::string_view)>& keep) override {
        std::size_t dropped = 0;
        for (auto it = games.begin(); it != games.end();) {
            // An empty `keep` drops every game of the origin. Otherwise a game stays when `keep`
            // accepts its key, and games of other origins are never touched.
            if (it->first == origin && (!keep || !keep(it->second))) {
                // erase returns the element after the erased one, so the iterator is advanced only
                // in the other branch; advancing here too would skip a game.
                it = games.erase(it);
                ++dropped;
            } else {
                ++it;
            }
        }
        return dropped;
    }
    spdlog::logger& logger() override { return *log; }

    std::int64_t now = 1000;
    std::vector<std::pair<Origin, EventMessage>> applied;
    // The mirrored games, by origin and key.
    std::vector<std::pair<Origin, std::string>> games;
    std::shared_ptr<spdlog::logger> log = named_logger("ClusterTest");
};

EventMessage game_update(const std::string& id) {
    EventMessage record;
    record.code = 0;
    record.parameters[param::kGameId] = Value(id);
    record.parameters[param::kApplicationId] = Value(std::string("demo"));
    return record;
}

EventMessage control(std::uint8_t code) {
    EventMessage record;
    record.code = code;
    return record;
}

Bytes frame_of(const std::string& node, const EventMessage& record) {
    Bytes frame;
    // An ASSERT cannot be used here, since it returns without a value and this function returns a
    // frame.
    EXPECT_TRUE(append_frame(frame, node, record));
    return frame;
}

struct NodeFixture : testing::Test {
    ClusterConfig config() {
        ClusterConfig c;
        c.redis_host = "127.0.0.1";
        // Frames carrying this name count as the node's own.
        c.node = "self";
        return c;
    }
    void feed(const std::string& node, const EventMessage& record) {
        const auto frame = frame_of(node, record);
        cluster.receive(frame);
    }
    // A game update from `node`, as the host's mirror would hold it.
    void game_from(const std::string& node, const std::string& id) {
        feed(node, game_update(id));
        // Works only after a feed that was applied: the last applied record then holds the origin
        // the node chose for the sender. Feeding as "self" applies nothing, so there would be no
        // matching entry to take it from.
        host.games.emplace_back(host.applied.back().first, game_key(game_update(id)));
    }

    // Must be declared before `cluster`, which is built with a reference to it; members are
    // destroyed in reverse order, so the host also outlives the node.
    FakeHost host;
    ClusterNode cluster{host, config()};
};

TEST_F(NodeFixture, OwnRecordsAreNeverAppliedOthersGetAnOriginEach) {
    feed("self", game_update("mine"));
    EXPECT_TRUE(host.applied.empty());
    feed("b", game_update("x"));
    feed("c", game_update("y"));
    feed("b", game_update("z"));
    ASSERT_EQ(host.applied.size(), 3U);
    EXPECT_GE(host.applied[0].first, kFirstNodeOrigin);
    EXPECT_NE(host.applied[0].first, host.applied[1].first);
    // The origin belongs to the sender, not to the record: both records from "b" share one.
    EXPECT_EQ(host.applied[0].first, host.applied[2].first);
    // Four records were fed, but the node's own is not counted.
    EXPECT_EQ(cluster.counters().records_in, 3U);
}

TEST_F(NodeFixture, ASilentNodeIsGoneUntilHeardAgain) {
    Heartbeat heartbeat;
    heartbeat.servers = {{"10.0.0.2:5056", 5056, 4}};
    feed("b", heartbeat_record(heartbeat));
    game_from("b", "room");
    EXPECT_TRUE(cluster.address_alive("10.0.0.2:5056"));
    EXPECT_EQ(cluster.address_players("10.0.0.2:5056"), 4U);

    // One millisecond short of the timeout the node still counts as alive; the next step reaches
    // the timeout exactly, and that is enough to expire it.
    host.now += ClusterNode::kNodeTimeoutMs - 1;
    cluster.expire_silent_nodes();
    EXPECT_EQ(host.games.size(), 1U);
    host.now += 1;
    cluster.expire_silent_nodes();
    EXPECT_TRUE(host.games.empty()) << "its games leave the lists";
    EXPECT_FALSE(cluster.address_alive("10.0.0.2:5056"));
    EXPECT_FALSE(cluster.address_players("10.0.0.2:5056"));
    // An expired node stays listed and is only marked as not alive.
    ASSERT_EQ(cluster.nodes().size(), 1U);
    EXPECT_FALSE(cluster.nodes()[0].alive);

    // One new heartbeat brings the address back.
    feed("b", heartbeat_record(heartbeat));
    EXPECT_TRUE(cluster.address_alive("10.0.0.2:5056"));
}

TEST_F(NodeFixture, AFullStateSweepsTheGamesItNoLongerNames) {
    game_from("b", "kept");
    game_from("b", "ended");
    game_from("c", "other");
    // Between begin and end the node notes which games the sender names. At the end it drops that
    // sender's other games, here "ended", while "other" stays because it came from "c".
    feed("b", control(kStateBeginKind));
    // Plain feed, not game_from: "kept" is already in the host's list and must not be entered
    // twice.
    feed("b", game_update("kept"));
    feed("b", control(kStateEndKind));
    ASSERT_EQ(host.games.size(), 2U);
    EXPECT_EQ(host.games[0].second, game_key(game_update("kept")));
    EXPECT_EQ(host.games[1].second, game_key(game_update("other")));
    // An end without a begin sweeps nothing.
    feed("c", control(kStateEndKind));
    EXPECT_EQ(host.games.size(), 2U);
}

TEST_F(NodeFixture, BadRecordsAreCountedAndNameNoNode) {
    const Bytes garbage = {1, 2, 3};
    cluster.receive(garbage);
    Heartbeat heartbeat;
    auto broken = heartbeat_record(heartbeat);
    // The frame itself decodes, but an integer in parameter 1 makes the heartbeat unreadable, so
    // this is the second bad record after the garbage bytes.
    broken.parameters[1] = Value(std::int32_t{5});
    feed("b", broken);
    EXPECT_EQ(cluster.counters().records_bad, 2U);
    EXPECT_TRUE(host.applied.empty());
}

}  // namespace
}  // namespace server::cluster
