// A client that keeps sending what its handler must refuse (garbage, unknown
// operations, stray HTTP requests) makes the handler write the first few
// lines and then one summary per interval, never a line per message; a client
// that kept quiet gets its next line written at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "enet/peer.hpp"
#include "ser/gp_binary_v18.hpp"
#include "server/name_server/name_server_handler.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::ser::Bytes;

// What the tests judge: one logged message, kept as its level and its text. A payload goes through
// send() to the handler, the handler logs through the client's logger, the sink stores a Line, and
// take_lines() empties the store, so the counts in a test depend on when it last took the lines.
struct Line {
    spdlog::level::level_enum level;
    std::string text;
};

// With a null mutex the base sink locks nothing, so logging and reading `lines` must stay on one
// thread, as they do here.
struct LineSink final : spdlog::sinks::base_sink<spdlog::details::null_mutex> {
    std::vector<Line> lines;
    // The payload is the message before any pattern is applied, so the text has no timestamp or
    // level in front and can be compared from its first character. It is copied because the view
    // ends with the call.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines.push_back({msg.level, std::string(msg.payload.begin(), msg.payload.end())});
    }
    void flush_() override {}
};

Bytes encoded(tarko::ser::ProtocolMessage message) {
    return *tarko::ser::GpBinaryV18().encode_message(
        tarko::ser::MessageEnvelope{std::move(message), false});
}

// The bytes form a proper operation request, so the refusal rests on the code alone; the same 99
// must come back in the expected line.
Bytes unknown_operation() {
    tarko::ser::OperationRequestMessage request;
    request.operation_code = 99;
    return encoded(request);
}

Bytes unknown_internal_operation() {
    tarko::ser::InternalOperationRequest request;
    request.operation_code = 77;
    return encoded(request);
}

Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Rows 0 and 1 are also used by index in the later tests, so new rows belong at the end.
// `line_start` is matched as a prefix: the garbage line, for one, goes on after its colon, and its
// "3 bytes" is the length of the payload beside it.
const struct BadInput {
    std::string name;
    Bytes payload;
    std::string line_start;
} kBadInputs[] = {
    {"garbage", {0x01, 0x02, 0x03}, "Invalid packet (3 bytes in length) received: "},
    {"an unknown operation", unknown_operation(),
     "Client sent operation request with unknown opcode: 99"},
    {"an unknown internal operation", unknown_internal_operation(),
     "Client sent internal operation request with unknown opcode: 77"},
    {"an HTTP request that is no Init", text_bytes("GET / HTTP/1.1\r\n\r\n"),
     "Invalid HTTP request received"},
};

// A flood of 1000 messages minus the 5 lines written leaves 995; change the flood size or the
// limit and this text must follow.
const std::string kSummaryOf995 = "Suppressed 995 more lines of bad input within 10 s";

// A name-server client whose log lines are kept; its transport peer is not
// connected, so answers go nowhere.
class BadInputTest : public ::testing::Test {
protected:
    BadInputTest() : sink_(std::make_shared<LineSink>()) {
        auto client = std::make_shared<Peer>();
        client->protocol = std::make_unique<tarko::ser::GpBinaryV18>();
        client->logger = std::make_shared<spdlog::logger>("bad-input", sink_);
        // Trace level lets the logger pass everything, so a missing line means that the handler
        // held it back.
        client->logger->set_level(spdlog::level::trace);
        client->enet_peer = std::make_shared<tarko::enet::EnetPeer>(tarko::enet::EnetPeerConfig{});
        handler_ = std::make_unique<NameServerHandler>(world_.manager, client, false);
    }

    // The world's clock does not move between the repetitions, so a whole flood falls into a
    // single interval.
    void send(const Bytes& payload, int times = 1) {
        tarko::enet::EnetCommand command;
        command.payload = tarko::enet::PayloadBuffer(payload);
        for (int i = 0; i < times; ++i)
            handler_->handle_command(command);
    }

    // The lines written since the last call.
    std::vector<Line> take_lines() { return std::exchange(sink_->lines, {}); }

    // Members are destroyed in reverse order: the handler goes first, then the sink, and last the
    // world whose manager the handler was built with.
    WorldHarness world_;
    std::shared_ptr<LineSink> sink_;
    std::unique_ptr<NameServerHandler> handler_;
};

TEST_F(BadInputTest, AFloodWritesTheFirstLinesAndThenOneSummary) {
    for (const auto& bad : kBadInputs) {
        SCOPED_TRACE(bad.name);
        // Each row starts after a quiet interval.
        world_.clock.advance(std::chrono::seconds(60));
        // Drops whatever was written up to here, so that the count below belongs to this row
        // alone.
        take_lines();

        send(bad.payload, 1000);
        auto lines = take_lines();
        ASSERT_EQ(lines.size(), 5U);
        for (const auto& line : lines) {
            EXPECT_EQ(line.level, spdlog::level::warn);
            EXPECT_EQ(line.text.rfind(bad.line_start, 0), 0U) << line.text;
        }

        // Exactly 10 s is enough to end the interval. The summary must come before the line of the
        // new message.
        world_.clock.advance(std::chrono::seconds(10));
        send(bad.payload);
        lines = take_lines();
        // The assertion has to stop the test on a wrong count, because the two lines are then read
        // by index.
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(lines[0].text, kSummaryOf995);
        EXPECT_EQ(lines[1].text.rfind(bad.line_start, 0), 0U) << lines[1].text;
    }
}

TEST_F(BadInputTest, AQuietClientsNextLineIsWrittenAtOnce) {
    send(kBadInputs[0].payload);
    ASSERT_EQ(take_lines().size(), 1U);
    world_.clock.advance(std::chrono::milliseconds(1));
    // Another kind of bad input, 1 ms after the first: one earlier line must not hold it back.
    send(kBadInputs[1].payload);
    const auto lines = take_lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].text.rfind(kBadInputs[1].line_start, 0), 0U);
}

TEST_F(BadInputTest, TheCountOfSuppressedLinesIsReportedWhenTheClientGoes) {
    send(kBadInputs[0].payload, 1000);
    take_lines();
    // The clock has not moved since the flood, so the summary can't be due to the end of an
    // interval; the disconnect has to bring it out. Matching lines are counted, not the total,
    // which leaves the handler free to log other things as the client goes.
    handler_->handle_state_report(tarko::enet::EnetConnectionState::Disconnected);
    const auto lines = take_lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const Line& line) { return line.text == kSummaryOf995; }),
              1);
}

}  // namespace
}  // namespace server::testing
