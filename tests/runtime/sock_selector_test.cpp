/*
 * Checks SockSelector on real local sockets: which registrations it takes, which callbacks one
 * wait runs, and how its event buffer grows. Each test registers the reading end of a pair under
 * its descriptor, makes it readable or hangs it up, and counts callbacks after a wait. The
 * callbacks leave data unread, so a registered socket is reported again until it is removed. The
 * selector is declared before the sockets and so outlives them.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

#include "runtime/sock_selector.hpp"

namespace server {
namespace {

// A connected pair of local sockets; writing to `writer` makes `reader` readable.
struct SocketPair {
    int reader = -1;
    int writer = -1;
    explicit SocketPair(int type = SOCK_DGRAM) {
        int fds[2];
        if (::socketpair(AF_UNIX, type, 0, fds) == 0) {
            reader = fds[0];
            writer = fds[1];
        }
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    ~SocketPair() {
        close_writer();
        if (reader >= 0)
            ::close(reader);
    }
    void make_readable() const { ASSERT_EQ(::write(writer, "x", 1), 1); }
    void close_writer() {
        if (writer >= 0)
            ::close(writer);
        // With -1 here the destructor can call this again after an explicit hang-up without
        // closing a number that may by then belong to another file.
        writer = -1;
    }
};

TEST(SockSelector, EventBufferDoublesWhenAWaitFillsIt) {
    SockSelector selector;
    std::vector<std::unique_ptr<SocketPair>> pairs;
    std::vector<int> calls;
    for (int i = 0; i < 130; ++i) {
        pairs.push_back(std::make_unique<SocketPair>());
        ASSERT_GE(pairs.back()->reader, 0);
        pairs.back()->make_readable();
        // Callbacks do not read, so every socket stays readable.
        ASSERT_TRUE(
            selector.add(static_cast<std::uint64_t>(pairs.back()->reader),
                         [&calls](std::uint64_t s) { calls.push_back(static_cast<int>(s)); }));
    }
    // Of the 130 ready sockets the first wait can report only 128; filling the buffer doubles it
    // to 256. The second wait reports all 130 and leaves room, so the capacity stays.
    const struct {
        std::size_t events;
        std::size_t capacity_after;
    } waits[] = {{128, 256}, {130, 256}};
    for (const auto& w : waits) {
        calls.clear();
        ASSERT_TRUE(selector.wait(1000));
        EXPECT_EQ(calls.size(), w.events);
        EXPECT_EQ(selector.event_capacity(), w.capacity_after);
    }
}

TEST(SockSelector, RemovalInsideABatchSkipsTheRemovedSocket) {
    SockSelector selector;
    SocketPair a, b, c;
    std::vector<int> called;
    // Whichever socket is served first removes the other two, which are ready in the same batch;
    // the order does not matter.
    auto remove_others = [&](std::uint64_t s) {
        called.push_back(static_cast<int>(s));
        for (int fd : {a.reader, b.reader, c.reader}) {
            if (static_cast<std::uint64_t>(fd) != s)
                selector.remove(static_cast<std::uint64_t>(fd));
        }
    };
    for (auto* p : {&a, &b, &c}) {
        p->make_readable();
        ASSERT_TRUE(selector.add(static_cast<std::uint64_t>(p->reader), remove_others));
    }
    ASSERT_TRUE(selector.wait(1000));
    EXPECT_EQ(called.size(), 1U);
}

TEST(SockSelector, RegistrationRules) {
    SockSelector selector;
    SocketPair pair;
    int first = 0, second = 0;
    const auto fd = static_cast<std::uint64_t>(pair.reader);
    ASSERT_TRUE(selector.add(fd, [&](std::uint64_t) { ++first; }));
    // A second add for the same descriptor is refused and leaves the first callback in place.
    EXPECT_FALSE(selector.add(fd, [&](std::uint64_t) { ++second; }));
    EXPECT_FALSE(selector.add(999999, [](std::uint64_t) {}));  // not a descriptor
    selector.remove(123456);                                   // unknown: nothing happens
    pair.make_readable();
    ASSERT_TRUE(selector.wait(1000));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    // Removed: no more callbacks even though it is still readable.
    selector.remove(fd);
    // With nothing registered the wait runs into its timeout, which still counts as success.
    ASSERT_TRUE(selector.wait(1));
    EXPECT_EQ(first, 1);
}

TEST(SockSelector, HangUpAndSelfRemovalReachTheCallback) {
    SockSelector selector;
    SocketPair stream(SOCK_STREAM);
    int calls = 0;
    const auto fd = static_cast<std::uint64_t>(stream.reader);
    ASSERT_TRUE(selector.add(fd, [&](std::uint64_t s) {
        ++calls;
        selector.remove(s);  // a callback may drop its own registration
    }));
    // No byte was written, so the hang-up alone has to end the wait and reach the callback.
    stream.close_writer();
    ASSERT_TRUE(selector.wait(1000));
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(selector.wait(1));
    EXPECT_EQ(calls, 1);
}

TEST(SockSelector, CallbackMayRegisterAnotherSocket) {
    SockSelector selector;
    SocketPair first, second;
    int second_calls = 0;
    first.make_readable();
    second.make_readable();
    ASSERT_TRUE(selector.add(static_cast<std::uint64_t>(first.reader), [&](std::uint64_t s) {
        selector.remove(s);
        // The second socket is readable before it is registered here, yet one call is expected
        // over both waits: the first wait handles events gathered before this registration.
        selector.add(static_cast<std::uint64_t>(second.reader),
                     [&](std::uint64_t) { ++second_calls; });
    }));
    ASSERT_TRUE(selector.wait(1000));
    ASSERT_TRUE(selector.wait(1000));
    EXPECT_EQ(second_calls, 1);
}

}  // namespace
}  // namespace server
