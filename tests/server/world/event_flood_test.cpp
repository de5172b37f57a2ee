// The event cache is bounded by bytes as well as by count, and a joiner's
// flood of it leaves as the joiner's connection drains: the send queue never
// holds much more than the flood's share, every event arrives once and in
// order, and what changes in the cache meanwhile is taken into account.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "enet/peer.hpp"
#include "ser/gp_binary_v18.hpp"
#include "server/world/event_cache.hpp"
#include "server/world/event_relay.hpp"
#include "tests/enet/test_support.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::enet::testing::MemoryNetwork;
using tarko::enet::testing::MemorySocket;
using tarko::ser::Value;

TEST(EventCacheBounds, CountAndBytesBothLimitWhatIsCached) {
    const struct {
        const char* name;
        std::size_t events;
        std::size_t bytes_each;
        std::size_t cached;
    } rows[] = {
        {"count", kMaxCachedEvents + 5, 10, kMaxCachedEvents},
        {"bytes", 10, kMaxCachedEventBytes / 4, 4},
        {"one_too_large", 1, kMaxCachedEventBytes + 1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EventCache cache;
        std::size_t refused = 0;
        for (std::size_t i = 0; i < row.events; ++i)
            refused += cache.add(Event(1, 1), row.bytes_each) == nullptr ? 1 : 0;
        EXPECT_EQ(cache.size(), row.cached);
        EXPECT_EQ(refused, row.events - row.cached);
        EXPECT_EQ(cache.bytes(), row.cached * row.bytes_each);
        // Removing makes room again.
        cache.remove_if([](const Event&) { return true; });
        EXPECT_EQ(cache.bytes(), 0U);
        if (row.bytes_each <= kMaxCachedEventBytes) {
            EXPECT_NE(cache.add(Event(1, 1), row.bytes_each), nullptr);
        }
    }
}

// A flood taken up again after the cache changed: removed events are not
// sent, events cached after the flood began are not part of it, and the
// place it stopped at is kept even when that event went.
TEST(EventCacheBounds, FloodsGoOnWhereTheyLeftOff) {
    EventCache cache;
    for (std::uint8_t code = 1; code <= 5; ++code)
        cache.add(Event(code, 1), 1);
    const std::uint64_t end = cache.next_sequence();
    std::vector<int> sent;
    auto take_two = [&](std::uint64_t from) {
        int room = 2;
        return cache.visit(from, end, [&](const Event& event) {
            if (room-- == 0)
                return false;
            sent.push_back(event.code);
            return true;
        });
    };
    std::uint64_t next = take_two(0);
    EXPECT_EQ(sent, (std::vector<int>{1, 2}));
    cache.remove_if([](const Event& event) { return event.code == 2 || event.code == 3; });
    cache.add(Event(6, 1), 1);
    next = take_two(next);
    EXPECT_EQ(sent, (std::vector<int>{1, 2, 4, 5}));
    EXPECT_EQ(next, end);
    EXPECT_EQ(take_two(next), end);
}

// A joiner on a real transport peer whose acknowledgements the test gives
// when it chooses.
class FloodTest : public ::testing::Test {
protected:
    FloodTest()
        : game(world.app()->get_lobby("", 0)->create_game("g", "", false).game),
          socket(std::make_shared<MemorySocket>(
              network, tarko::enet::testing::endpoint("127.0.0.1", 5056))) {
        owner = WorldHarness::peer("owner");
        game->make_actor(owner);
        joiner = WorldHarness::peer("joiner");
        joiner->protocol = std::make_unique<tarko::ser::GpBinaryV18>();
        tarko::enet::EnetPeerConfig config;
        config.send_queue_limit = 4 << 20;
        joiner->enet_peer = std::make_shared<tarko::enet::EnetPeer>(config);
        tarko::enet::AcceptedConnection accepted;
        accepted.peer_id = 1;
        accepted.challenge = 7;
        joiner->enet_peer->accept(socket, tarko::enet::testing::endpoint("10.0.0.1", 4000),
                                  accepted);
    }

    // Flushes, then acknowledges every reliable command sent so far (as the
    // client would) and collects the event codes that arrived.
    void drain() {
        auto& transport = *joiner->enet_peer;
        transport.flush(false);
        std::vector<tarko::enet::EnetCommand> acks;
        for (const auto& bytes : socket->sent) {
            const auto datagram = tarko::enet::parse_datagram(bytes);
            for (const auto& command : datagram.commands) {
                if (!(command.header.flags & tarko::enet::kCommandFlagReliable))
                    continue;
                acks.push_back(
                    tarko::enet::testing::ack_command(command.header, datagram.header.sent_time));
                auto message = tarko::ser::GpBinaryV18().decode_message(command.payload.span());
                if (message) {
                    if (const auto* event =
                            std::get_if<tarko::ser::EventMessage>(&message->message))
                        codes.push_back(event->code);
                }
            }
        }
        socket->sent.clear();
        for (std::size_t at = 0; at < acks.size(); at += 50) {
            std::vector<tarko::enet::EnetCommand> some(
                acks.begin() + static_cast<std::ptrdiff_t>(at),
                acks.begin() + static_cast<std::ptrdiff_t>(std::min(acks.size(), at + 50)));
            const auto datagram = tarko::enet::testing::build(7, std::move(some));
            auto parsed = tarko::enet::parse_datagram(datagram);
            transport.on_datagram(parsed.header, parsed.commands, datagram.size());
        }
    }

    WorldHarness world;
    std::shared_ptr<Game> game;
    MemoryNetwork network;
    std::shared_ptr<MemorySocket> socket;
    std::shared_ptr<Peer> owner;
    std::shared_ptr<Peer> joiner;
    std::vector<std::uint8_t> codes;
};

TEST_F(FloodTest, TheFloodLeavesAsTheConnectionDrains) {
    constexpr std::size_t kEvents = 2000;
    const std::int32_t owner_number = game->actors.front().actor_id;
    for (std::size_t i = 0; i < kEvents; ++i) {
        Event event(static_cast<std::uint8_t>(1 + i % 200), owner_number);
        event.data = Value(tarko::ser::Bytes(300, 7));
        game->event_cache.add(std::move(event), 320);
    }
    Actor& actor = *game->make_actor(joiner);
    // The joiner's own events are not sent back to it.
    game->event_cache.add(Event(201, actor.actor_id), 10);

    FloodProgress progress = begin_flood(*game);
    std::size_t rounds = 0;
    std::size_t most_queued = 0;
    while (!continue_flood(*game, actor, progress) && rounds < 1000) {
        most_queued = std::max(most_queued, joiner->enet_peer->queued_bytes());
        drain();
        ++rounds;
    }
    drain();
    EXPECT_GT(rounds, 3U) << "sent a part at a time";
    EXPECT_LT(most_queued, kFloodQueueBytes + 4096) << "one event beyond the mark at most";
    EXPECT_EQ(progress.attempted, kEvents);
    ASSERT_EQ(codes.size(), kEvents);
    for (std::size_t i = 0; i < kEvents; ++i)
        ASSERT_EQ(codes[i], 1 + i % 200) << i;
}

TEST_F(FloodTest, AFloodForAGoneClientEnds) {
    game->event_cache.add(Event(1, game->actors.front().actor_id), 10);
    Actor& actor = *game->make_actor(joiner);
    FloodProgress progress = begin_flood(*game);
    joiner->enet_peer->disconnect(true);
    EXPECT_TRUE(continue_flood(*game, actor, progress));
}

}  // namespace
}  // namespace server::testing
