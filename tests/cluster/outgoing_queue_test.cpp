/*
 * Checks the queue of frames waiting to be published: their order, the folding of repeated game
 * updates and the bound on its size. push takes a kind, a game key and a frame, and returns the
 * kind of a frame it had to drop, or nothing. Frames here are single tag bytes, so draining the
 * queue shows at once which of them survived and in what order.
 */
#include "cluster/outgoing_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server::cluster {
namespace {

using tarko::ser::Bytes;

Bytes bytes(std::uint8_t tag) {
    return Bytes{tag};
}

// The frames in the order they would be published.
std::vector<std::uint8_t> drain(OutgoingQueue& queue) {
    // Empties the queue, so checks on its size have to come before this call.
    std::vector<std::uint8_t> order;
    while (!queue.empty()) {
        order.push_back(queue.front().frame.at(0));
        queue.pop();
    }
    return order;
}

TEST(OutgoingQueue, UpdatesOfOneGameFoldIntoTheFirstPlace) {
    OutgoingQueue queue(100);
    (void)queue.push(RecordKind::GameUpdate, "g1", bytes(1));
    (void)queue.push(RecordKind::Client, {}, bytes(2));
    (void)queue.push(RecordKind::GameUpdate, "g2", bytes(3));
    (void)queue.push(RecordKind::GameUpdate, "g1", bytes(4));
    EXPECT_EQ(queue.size(), 3U);
    EXPECT_EQ(queue.folded(), 1U);
    // Frame 4 takes the place of frame 1 in front, giving 4, 2, 3; the game does not lose its turn
    // by being updated.
    EXPECT_EQ(drain(queue), (std::vector<std::uint8_t>{4, 2, 3}));
}

TEST(OutgoingQueue, AnUpdateAfterARemovalIsNotFoldedBeforeIt) {
    // A game removed and created again under the same id must not arrive
    // as "updated, then removed".
    OutgoingQueue queue(100);
    (void)queue.push(RecordKind::GameUpdate, "g", bytes(1));
    (void)queue.push(RecordKind::GameRemoved, "g", bytes(2));
    (void)queue.push(RecordKind::GameUpdate, "g", bytes(3));
    // Folding frame 3 into frame 1 would publish 3, 2 and leave the game removed at the receivers.
    EXPECT_EQ(drain(queue), (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(OutgoingQueue, AnUpdateSentAlreadyIsNotFoldedInto) {
    OutgoingQueue queue(100);
    (void)queue.push(RecordKind::GameUpdate, "g", bytes(1));
    // Takes frame 1 out as publishing does, so the next update of "g" needs an entry of its own.
    queue.pop();
    (void)queue.push(RecordKind::GameUpdate, "g", bytes(2));
    EXPECT_EQ(queue.size(), 1U);
    EXPECT_EQ(drain(queue), (std::vector<std::uint8_t>{2}));
}

TEST(OutgoingQueue, OverTheBoundTheOldestGoesAndItsKindIsTold) {
    OutgoingQueue queue(2);
    EXPECT_FALSE(queue.push(RecordKind::Client, {}, bytes(1)));
    EXPECT_FALSE(queue.push(RecordKind::GameUpdate, "g", bytes(2)));
    // The bound is 2, so the third push drops frame 1, the oldest, and reports its kind rather
    // than that of the new frame.
    EXPECT_EQ(queue.push(RecordKind::GameUpdate, "h", bytes(3)), RecordKind::Client);
    EXPECT_EQ(queue.dropped(RecordKind::Client), 1U);
    EXPECT_EQ(queue.push(RecordKind::Client, {}, bytes(4)), RecordKind::GameUpdate);
    // The dropped update of g is not a place to fold into any more.
    EXPECT_EQ(queue.push(RecordKind::GameUpdate, "g", bytes(5)), RecordKind::GameUpdate);
    // Push 4 drops frame 2 and leaves 3, 4; push 5 finds no waiting update of "g", drops frame 3
    // and leaves 4, 5.
    EXPECT_EQ(drain(queue), (std::vector<std::uint8_t>{4, 5}));
}

TEST(OutgoingQueue, AFullStateReplacesWaitingGameRecordsOnly) {
    OutgoingQueue queue(100);
    (void)queue.push(RecordKind::GameUpdate, "g", bytes(1));
    (void)queue.push(RecordKind::Client, {}, bytes(2));
    (void)queue.push(RecordKind::GameRemoved, "h", bytes(3));
    (void)queue.push(RecordKind::Control, {}, bytes(4));
    // Updates and removals both go (frames 1 and 3), while client and control frames keep their
    // order.
    queue.drop_game_records();
    EXPECT_EQ(queue.size(), 2U);
    (void)queue.push(RecordKind::GameUpdate, "g", bytes(5));
    // The update of "g" goes to the end, since its former place was dropped with frame 1.
    EXPECT_EQ(drain(queue), (std::vector<std::uint8_t>{2, 4, 5}));
}

}  // namespace
}  // namespace server::cluster
