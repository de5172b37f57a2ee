/*
 * Checks STUN in two layers: building requests and parsing answers as plain functions on bytes,
 * then a server that uses them to learn its public address. The answers are put together by hand
 * here, so the parser is not tested against its own encoder. The server tests take the request
 * from an in-memory socket, copy its transaction id into an answer and hand that back under the
 * STUN server's address. The address must be reported once, and keep-alives repeat the request
 * until then.
 */
#include <gtest/gtest.h>

#include "enet/server.hpp"
#include "enet/stun.hpp"
#include "peer_harness.hpp"

namespace tarko::enet {
namespace {

using namespace testing;

// The bytes all differ, so a copy that is shifted or reordered does not compare equal.
const StunTransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// STUN fields are in network byte order, high byte first.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}

// The length field counts the value without its padding, while the attribute itself is filled up
// to a multiple of four. A 3-byte value is written with length 3 and takes 8 bytes in all.
Bytes attribute(std::uint16_t type, const Bytes& value) {
    Bytes a;
    put16(a, type);
    put16(a, static_cast<std::uint16_t>(value.size()));
    a.insert(a.end(), value.begin(), value.end());
    while (a.size() % 4)
        a.push_back(0);
    return a;
}

// The length in the header covers the padded attributes but not the 20-byte header itself. Callers
// can pass another id to imitate an answer to someone else's request.
Bytes answer(std::uint16_t type, const std::vector<Bytes>& attributes,
             const StunTransactionId& id = kId) {
    Bytes body;
    for (const auto& a : attributes)
        body.insert(body.end(), a.begin(), a.end());
    Bytes m;
    put16(m, type);
    put16(m, static_cast<std::uint16_t>(body.size()));
    // The fixed magic cookie of STUN, which is also the key for the XOR-encoded addresses.
    m.insert(m.end(), {0x21, 0x12, 0xA4, 0x42});
    m.insert(m.end(), id.begin(), id.end());
    m.insert(m.end(), body.begin(), body.end());
    return m;
}

// 203.0.113.5:53767 as XOR-MAPPED-ADDRESS (port bytes F3 15).
const Bytes kXorV4{0, 1, 0xF3, 0x15, 203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 5 ^ 0x42};
const Bytes kPlainV4{0, 1, 0x13, 0x88, 198, 51, 100, 7};  // 198.51.100.7:5000

TEST(StunRequest, BindingRequestLayout) {
    const auto request = build_stun_binding_request(kId);
    const Bytes head{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    // A request has no attributes, so its length is 0. The transaction id starts at byte 8, after
    // type, length and cookie.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), request.begin()));
    EXPECT_TRUE(std::equal(kId.begin(), kId.end(), request.begin() + 8));
}

TEST(StunAnswer, Parsing) {
    // The port is XORed with the top half of the cookie: 53767 is 0xD207, and 0xD207 ^ 0x2112
    // gives 0xF315. The first four address bytes use the whole cookie.
    Bytes xor_v6{0, 2, 0xF3, 0x15, 0x20 ^ 0x21, 0x01 ^ 0x12, 0x0d ^ 0xA4, 0xb8 ^ 0x42};
    // The other twelve address bytes are XORed with the transaction id. They are zero except for
    // the last, so that one becomes 1 ^ 12 = 13.
    for (int i = 0; i < 12; ++i)
        xor_v6.push_back(static_cast<std::uint8_t>((i == 11) ^ kId[i]));
    Bytes truncated = answer(0x0101, {attribute(0x0020, kXorV4)});
    // The header still announces 12 bytes of attributes, but only 10 are left.
    truncated.resize(truncated.size() - 2);
    Bytes bad_cookie = answer(0x0101, {attribute(0x0020, kXorV4)});
    bad_cookie[4] = 0;
    const struct {
        const char* name;
        Bytes datagram;
        // Says whether the datagram ends this transaction, which is separate from whether it
        // yields an address: an error response does the first without the second.
        bool answered;
        const char* endpoint;  // nullptr: no result
    } rows[] = {
        {"xor_mapped_v4", answer(0x0101, {attribute(0x0020, kXorV4)}), true, "203.0.113.5:53767"},
        {"xor_mapped_v6", answer(0x0101, {attribute(0x0020, xor_v6)}), true, "[2001:db8::1]:53767"},
        {"mapped_first_wins",
         answer(0x0101, {attribute(0x0001, kPlainV4), attribute(0x0020, kXorV4)}), true,
         "198.51.100.7:5000"},
        {"unknown_attributes_skipped",
         answer(0x0101, {attribute(0x8022, {1, 2, 3}), attribute(0x0020, kXorV4)}), true,
         "203.0.113.5:53767"},
        {"undecodable_then_good",
         answer(0x0101, {attribute(0x0020, {1, 1, 0, 0}), attribute(0x0001, kPlainV4)}), true,
         "198.51.100.7:5000"},
        {"error_response", answer(0x0111, {attribute(0x0020, kXorV4)}), true, nullptr},
        {"other_transaction", answer(0x0101, {attribute(0x0020, kXorV4)}, StunTransactionId{}),
         false, nullptr},
        {"length_beyond_datagram", truncated, false, nullptr},
        {"bad_cookie", bad_cookie, false, nullptr},
        {"too_short", Bytes(19, 0), false, nullptr},
        {"no_address", answer(0x0101, {}), true, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        bool answered = false;
        const auto result = parse_stun_answer(row.datagram, kId, answered);
        EXPECT_EQ(answered, row.answered);
        ASSERT_EQ(result.has_value(), row.endpoint != nullptr);
        if (result) {
            EXPECT_EQ(endpoint_text(*result), row.endpoint);
        }
    }
}

TEST(StunNatPunch, ServerSendsRequestAndReportsTheAnswerOnce) {
    FakeClock clock;
    MemoryNetwork network;
    auto socket_owner = std::make_unique<MemorySocket>(network, endpoint("::", 5055));
    // The server takes over the socket below; this plain pointer stays usable only as long as the
    // server lives.
    auto* socket = socket_owner.get();
    EnetServer server(server_config(clock.steady_ms()), std::move(socket_owner), clock);
    std::vector<std::string> reported;
    server.set_nat_punch_callback([&](EnetEndpoint e) { reported.push_back(endpoint_text(e)); });

    EXPECT_FALSE(server.start_nat_punch("", true, 19302));
    ASSERT_TRUE(server.start_nat_punch("192.0.2.10", true, 19302));
    ASSERT_EQ(socket->sent.size(), 1U);
    const Bytes request = socket->sent[0];
    ASSERT_EQ(request.size(), 20U);
    // The server picks the id itself, so it has to be read from bytes 8 to 19 of the request for
    // the answer to match.
    StunTransactionId id{};
    std::copy(request.begin() + 8, request.end(), id.begin());
    EXPECT_EQ(endpoint_text(server.stun_server()), "192.0.2.10:19302");

    // Seen through the dual-stack socket the STUN server is IPv4-mapped.
    const auto stun = endpoint("::ffff:192.0.2.10", 19302);
    std::vector<EnetCommand> c;
    c.push_back(connect_command());
    server.on_datagram(build(1, std::move(c)), stun);  // consumed by the STUN check
    EXPECT_EQ(server.peer_count(), 0U);
    const auto reply = answer(0x0101, {attribute(0x0020, kXorV4)}, id);
    // The result is false for the accepted answer as well as for the repeat; only the callback
    // tells them apart.
    EXPECT_FALSE(server.on_datagram(reply, stun));
    EXPECT_FALSE(server.on_datagram(reply, stun));  // the transaction is over
    EXPECT_EQ(reported, std::vector<std::string>{"203.0.113.5:53767"});

    // Keep-alives go on after the answer, now as a single zero byte without the request.
    ASSERT_TRUE(server.stun_keepalive());
    EXPECT_EQ(socket->sent.back(), Bytes{0x00});
}

TEST(StunNatPunch, LostRequestIsSentAgainWithEachKeepAliveUntilAnswered) {
    FakeClock clock;
    MemoryNetwork network;
    auto socket_owner = std::make_unique<MemorySocket>(network, endpoint("::", 5055));
    auto* socket = socket_owner.get();
    EnetServer server(server_config(clock.steady_ms()), std::move(socket_owner), clock);
    std::vector<std::string> reported;
    server.set_nat_punch_callback([&](EnetEndpoint e) { reported.push_back(endpoint_text(e)); });

    ASSERT_TRUE(server.start_nat_punch("192.0.2.10", true, 19302));
    // Copied, because the list of sent datagrams is cleared next and the request is needed for
    // later comparisons.
    const Bytes request = socket->sent.at(0);  // lost on the way
    // The keep-alive that follows the request at once does not repeat it.
    socket->sent.clear();
    ASSERT_TRUE(server.stun_keepalive());
    EXPECT_EQ(socket->sent, (std::vector<Bytes>{Bytes{0x00}}));
    for (int keepalive = 0; keepalive < 2; ++keepalive) {
        socket->sent.clear();
        ASSERT_TRUE(server.stun_keepalive());
        // The repeat is byte for byte the first request, transaction id included, so an answer to
        // any of the copies will match. It goes out ahead of the keep-alive byte.
        EXPECT_EQ(socket->sent, (std::vector<Bytes>{request, Bytes{0x00}})) << keepalive;
        EXPECT_TRUE(server.stun_pending());
    }

    StunTransactionId id{};
    std::copy(request.begin() + 8, request.end(), id.begin());
    server.on_datagram(answer(0x0101, {attribute(0x0020, kXorV4)}, id),
                       endpoint("::ffff:192.0.2.10", 19302));
    EXPECT_EQ(reported, std::vector<std::string>{"203.0.113.5:53767"});
    // The answer ends the pending state, so the next keep-alive is back to its single byte.
    EXPECT_FALSE(server.stun_pending());
    socket->sent.clear();
    ASSERT_TRUE(server.stun_keepalive());
    EXPECT_EQ(socket->sent, (std::vector<Bytes>{Bytes{0x00}}));
}

}  // namespace
}  // namespace tarko::enet
