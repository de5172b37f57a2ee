// The parent/child channel: frames arrive whole however the stream splits
// them, bad frames are dropped with a reason while the frames after them
// still arrive, a closed or broken connection invalidates the channel, and
// bytes the socket could not take go out with a later flush.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <variant>
#include <vector>

#include "runtime/ipc_channel.hpp"
#include "ser/ipc_binary_protocol.hpp"
#include "server/protocol/wire_codes.hpp"

namespace server {
namespace {

using tarko::ser::Bytes;
using tarko::ser::EventMessage;
using tarko::ser::MessageEnvelope;
using tarko::ser::Value;

MessageEnvelope game_update(const std::string& game_id, std::size_t padding = 0) {
    EventMessage event;
    event.code = 0;
    event.parameters[param::kGameId] = Value(game_id);
    event.parameters[param::kAddress] = Value(std::string("127.0.0.1:5056"));
    event.parameters[param::kApplicationId] = Value(std::string(padding, 'x'));
    return MessageEnvelope{event};
}

// Framing comes from the class under test, so tests built on this show that writer and reader
// agree. The byte layout itself is spelled out in frame_with_body.
Bytes frame_of(const MessageEnvelope& message) {
    Bytes frame;
    IpcChannel::append_frame(frame, message);
    return frame;
}

// The length is four bytes, highest first, and counts the body alone: a body of 3 bytes is
// preceded by 00 00 00 03.
Bytes frame_with_body(const Bytes& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    Bytes frame{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// The channel's pair with the partner end taken over by the test, which
// writes raw bytes to it as a child would.
struct Pair {
    Pair() : channel(IpcChannel::create_pair()) {
        // The duplicate has to be made before the channel gives up its partner end. After that
        // `partner` is the only descriptor left for that end, so closing it is what the channel
        // sees as a reset.
        partner = ::dup(channel->partner_descriptor());
        channel->close_partner();
    }
    // A test that closes `partner` or hands it on must set it to -1, or the number would be closed
    // a second time here, perhaps after the system has given it to another file.
    ~Pair() {
        if (partner >= 0)
            ::close(partner);
    }
    // A short write is a failure, so large amounts must be sent in pieces with reads in between.
    // The assertion leaves only this helper; the calling test runs on.
    void write(std::span<const std::uint8_t> bytes) const {
        ASSERT_EQ(::write(partner, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    std::unique_ptr<IpcChannel> channel;
    int partner = -1;
};

TEST(IpcChannel, PairIsAnUnnamedLocalSocketPair) {
    Pair pair;
    ASSERT_TRUE(pair.channel && pair.channel->valid());
    int domain = 0;
    socklen_t length = sizeof domain;
    ASSERT_EQ(::getsockopt(pair.channel->descriptor(), SOL_SOCKET, SO_DOMAIN, &domain, &length), 0);
    EXPECT_EQ(domain, AF_UNIX);
}

// The cuts fall inside the length, between length and body, inside the body and at both ends. Cut
// 0 also shows that receive() on a silent socket returns an empty result.
TEST(IpcChannel, FrameSplitAtEveryByteArrivesOnceWhole) {
    const auto message = game_update("split");
    const Bytes frame = frame_of(message);
    for (std::size_t cut = 0; cut <= frame.size(); ++cut) {
        // A fresh pair for each cut keeps leftover bytes of one round out of the next.
        Pair pair;
        pair.write(std::span(frame).first(cut));
        const auto early = pair.channel->receive();
        if (cut < frame.size()) {
            EXPECT_TRUE(early.empty()) << "cut " << cut;
            pair.write(std::span(frame).subspan(cut));
            const auto late = pair.channel->receive();
            ASSERT_TRUE(late.message) << "cut " << cut;
            EXPECT_EQ(*late.message, message);
        } else {
            ASSERT_TRUE(early.message);
            EXPECT_EQ(*early.message, message);
        }
        EXPECT_TRUE(pair.channel->receive().empty()) << "cut " << cut;
    }
}

// One receive() hands out at most one frame even when more bytes are waiting, so a caller has to
// repeat it until the result is empty.
TEST(IpcChannel, FramesOfOneReadComeOneByOne) {
    Pair pair;
    Bytes both = frame_of(game_update("a"));
    const Bytes second = frame_of(game_update("b"));
    both.insert(both.end(), second.begin(), second.end());
    pair.write(both);
    EXPECT_EQ(pair.channel->receive().message, game_update("a"));
    EXPECT_EQ(pair.channel->receive().message, game_update("b"));
    EXPECT_TRUE(pair.channel->receive().empty());
}

TEST(IpcChannel, FrameOverTheCapIsSkippedWithoutBuffering) {
    Pair pair;
    // One byte over the limit: 16777216 + 1 = 16777217, sent as 01 00 00 01.
    const std::uint32_t declared = kIpcMaxFrameLength + 1;
    const Bytes header{
        static_cast<std::uint8_t>(declared >> 24), static_cast<std::uint8_t>(declared >> 16),
        static_cast<std::uint8_t>(declared >> 8), static_cast<std::uint8_t>(declared)};
    const Bytes after = frame_of(game_update("after"));
    pair.write(header);
    std::vector<std::string> dropped;
    std::vector<MessageEnvelope> messages;
    // If the skip lost count, four filler bytes read as a length would give 0xF5F5F5F5, again over
    // the limit, and a second drop would be recorded.
    const Bytes chunk(64 * 1024, 0xF5);
    std::size_t left = declared;
    // The declared body goes in chunks while the channel reads, as a
    // socket buffer would let it.
    while (left > 0) {
        // 16777217 bytes make 256 full chunks of 65536 and a last one of a single byte.
        const std::size_t n = std::min(left, chunk.size());
        pair.write(std::span(chunk).first(n));
        left -= n;
        // Reading until empty after each chunk makes room in the socket for the next. A dropped
        // frame also counts as a non-empty result, so its reason is picked up here.
        for (auto got = pair.channel->receive(); !got.empty(); got = pair.channel->receive()) {
            if (!got.dropped.empty())
                dropped.push_back(got.dropped);
            if (got.message)
                messages.push_back(*got.message);
        }
    }
    pair.write(after);
    // The first read after the skipped body gives the next frame, which shows that skipping ended
    // exactly at the declared length.
    const auto last = pair.channel->receive();
    ASSERT_EQ(dropped.size(), 1U);
    EXPECT_EQ(dropped[0], "IPC frame of 16777217 bytes is longer than the limit of 16777216");
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(last.message, game_update("after"));
    EXPECT_TRUE(pair.channel->valid());
}

// The length of each row is right and only the body is bad, so the channel still knows where the
// next frame starts. A wrong length could not be recovered from this way.
TEST(IpcChannel, GarbageFramesAreDroppedAndTheNextOneArrives) {
    const struct {
        const char* name;
        Bytes frame;
        const char* reason;
    } rows[] = {
        {"empty", frame_with_body({}),
         "Failed to deserialize IPC message: Invalid magic for IPCBinary"},
        {"bad_magic", frame_with_body({0x12, 0x04, 0x00}),
         "Failed to deserialize IPC message: Invalid magic for IPCBinary"},
        {"unknown_kind", frame_with_body({0xF5, 0x0A, 0x00}),
         "Failed to deserialize IPC message: Unknown message variant in IPCBinary"},
        {"truncated_event", frame_with_body({0xF5, 0x04, 0x00, 0x00, 0x05}),
         "Failed to deserialize IPC message: read_span truncated"},
    };
    for (const auto& row : rows) {
        Pair pair;
        pair.write(row.frame);
        pair.write(frame_of(game_update("next")));
        // The drop is a result of its own: the good frame behind it waits for the next call.
        const auto bad = pair.channel->receive();
        EXPECT_FALSE(bad.message) << row.name;
        EXPECT_EQ(bad.dropped, row.reason) << row.name;
        EXPECT_EQ(pair.channel->receive().message, game_update("next")) << row.name;
    }
}

TEST(IpcChannel, ClosedOtherEndIsReportedAfterTheLastWholeFrame) {
    Pair pair;
    pair.write(frame_of(game_update("last")));
    ::close(pair.partner);
    pair.partner = -1;
    // Data written before the close is still delivered; the reset comes only with the following
    // read.
    EXPECT_EQ(pair.channel->receive().message, game_update("last"));
    try {
        pair.channel->receive();
        FAIL() << "no error";
    } catch (const IpcError& e) {
        EXPECT_STREQ(e.what(), "Unrecoverable communication error in IPC: Connection reset");
    }
    EXPECT_FALSE(pair.channel->valid());
    // The error is thrown once. Later reads on the invalid channel return empty, so a polling loop
    // must look at valid(), whereas send() throws again.
    EXPECT_TRUE(pair.channel->receive().empty());
    EXPECT_THROW(pair.channel->send(game_update("x")), IpcError);
}

// Writing to a closed stream socket raises SIGPIPE by default, which would end the test process,
// so reaching the handler also shows that the signal is held back.
TEST(IpcChannel, SendToAClosedEndInvalidatesTheChannel) {
    Pair pair;
    ::close(pair.partner);
    pair.partner = -1;
    try {
        pair.channel->send(game_update("lost"));
        FAIL() << "no error";
    } catch (const IpcError& e) {
        EXPECT_STREQ(e.what(), "Unrecoverable communication error in IPC: Connection reset?");
    }
    EXPECT_FALSE(pair.channel->valid());
}

TEST(IpcChannel, BytesTheSocketRefusedGoOutWithAFlush) {
    Pair pair;
    auto reader = IpcChannel::wrap(pair.partner);
    pair.partner = -1;  // owned by the reader now
    std::vector<MessageEnvelope> sent;
    // send() does not fail on a full socket but queues the rest, so pending output above zero is
    // the sign that the socket has filled.
    for (int i = 0; pair.channel->pending_output() == 0; ++i) {
        sent.push_back(game_update(std::to_string(i), 4096));
        pair.channel->send(sent.back());
        ASSERT_LT(i, 100000) << "the socket never filled";
    }
    std::vector<MessageEnvelope> received;
    // Both ends run in this one thread, so neither may block. Each round flushes into the room the
    // reader has made, and waits only when no whole frame has come.
    while (received.size() < sent.size()) {
        pair.channel->flush();
        auto got = reader->receive();
        ASSERT_TRUE(got.dropped.empty()) << got.dropped;
        if (got.message)
            received.push_back(std::move(*got.message));
        else
            ASSERT_TRUE(reader->wait_readable(1000)) << "stalled at " << received.size();
    }
    EXPECT_EQ(pair.channel->pending_output(), 0U);
    EXPECT_EQ(received, sent);
}

// The padding alone is as long as the limit, so the other fields push the frame over it. It is
// refused before any byte is queued; a partial frame would put the reader out of step.
TEST(IpcChannel, UnsendableMessageLeavesTheChannelUsable) {
    Pair pair;
    EXPECT_THROW(pair.channel->send(game_update("big", kIpcMaxFrameLength)), IpcError);
    EXPECT_TRUE(pair.channel->valid());
    EXPECT_EQ(pair.channel->pending_output(), 0U);
}

}  // namespace
}  // namespace server
