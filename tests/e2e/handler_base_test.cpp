// What every role answers the same way: the Init handshake (message and HTTP
// form), the internal operations and the fallback answers.

#include <gtest/gtest.h>

#include <string>

#include "server_process.hpp"
#include "test_client.hpp"

namespace tarko::e2e {
namespace {

using ser::MessageKind;
using ser::OperationResponseMessage;
using ser::Value;

class HandlerBaseTest : public ::testing::Test {
protected:
    HandlerBaseTest()
        : ports(free_udp_ports(3)), server(three_role_config(ports[0], ports[1], ports[2])) {}

    void SetUp() override { ASSERT_TRUE(server.wait_for_line("Listening on UDP ports")); }

    std::uint16_t name_port() const { return ports[0]; }

    std::vector<std::uint16_t> ports;
    ServerProcess server;
};

struct InitCase {
    std::uint8_t major;
    std::uint8_t minor;
    bool accepted;
};

class InitTest : public HandlerBaseTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitTest, ChoosesTheProtocolOrDisconnects) {
    const auto& param = GetParam();
    TestClient client(name_port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_init(param.major, param.minor));
    if (!param.accepted) {
        EXPECT_TRUE(client.wait_disconnected());
        // The client's mistake, not the server's: a warning like other bad input.
        const auto line = server.wait_for_line("Connection init failed: Protocol mismatch");
        ASSERT_TRUE(line);
        EXPECT_NE(line->find("[warning]"), std::string::npos) << *line;
        return;
    }
    // The answer is already written in the chosen protocol.
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind(), MessageKind::InitResponse);
    // The new protocol serves the next request.
    const auto response = client.call(request(99));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->return_code, return_code::kInvalidOperation);
}

INSTANTIATE_TEST_SUITE_P(Versions, InitTest,
                         ::testing::Values(InitCase{1, 8, true}, InitCase{1, 6, true},
                                           InitCase{1, 7, false}));

TEST_F(HandlerBaseTest, RequestBeforeAnyInitIsServedWithTheFirstProtocol) {
    TestClient client(name_port());
    ASSERT_TRUE(client.connected());
    const auto response = client.call(request(42));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->operation_code, 42);
    EXPECT_EQ(response->return_code, return_code::kInvalidOperation);
    EXPECT_EQ(response->debug_message, "Unsupported operation 42");
}

std::string http_init(const std::string& query, const std::string& body) {
    return "POST /?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n" + body;
}

TEST_F(HandlerBaseTest, HttpInitSwitchesProtocolAndRunsNoOperationWithoutABody) {
    for (const std::string body : {"", "xx12"}) {
        SCOPED_TRACE("body '" + body + "'");
        TestClient client(name_port());
        ASSERT_TRUE(client.connected());
        const std::string text = http_init("init&app=demo&protocol=GpBinaryV16", body);
        ASSERT_TRUE(client.send_raw(
            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
        // Read the answer as a 1.6 client.
        ASSERT_TRUE(client.send_init(1, 6));
        const auto first = client.receive();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->kind(), MessageKind::InitResponse);
        // The second Init's answer comes next: no operation ran in between.
        const auto second = client.receive();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->kind(), MessageKind::InitResponse);
    }
}

TEST_F(HandlerBaseTest, HttpInitWithATokenBodyAuthenticates) {
    std::string token;
    {
        TestClient first(name_port());
        ASSERT_TRUE(first.connected());
        const auto answer =
            first.call(request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")}}));
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->return_code, return_code::kOk);
        token = *answer->parameters.find_parameter(param::kToken).get_if<std::string>();
        first.disconnect();
        ASSERT_TRUE(server.wait_for_line("Client is now disconnected"));
    }
    TestClient client(name_port());
    ASSERT_TRUE(client.connected());
    // A few round trips: the departed client's record reaches the store.
    for (int i = 0; i < 3; ++i) {
        ser::InternalOperationRequest ping;
        ping.operation_code = 1;
        ASSERT_TRUE(client.send_internal(ping));
        ASSERT_TRUE(client.receive());
    }
    const std::string text = http_init("init&protocol=GpBinaryV18", "xx" + token);
    ASSERT_TRUE(client.send_raw(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    const auto init = client.receive();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->kind(), MessageKind::InitResponse);
    const auto answer = client.receive_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->operation_code, operation::kAuthenticateOnce);
    EXPECT_EQ(answer->return_code, return_code::kOk) << answer->debug_message.value_or("");
}

TEST_F(HandlerBaseTest, PingEchoesParameterOneWithTheServerTime) {
    TestClient client(name_port());
    ASSERT_TRUE(client.connected());
    for (const Value& echoed : {Value(std::int32_t{77}), Value()}) {
        ser::InternalOperationRequest ping;
        ping.operation_code = 1;
        if (!echoed.is_null())
            ping.parameters[1] = echoed;
        ASSERT_TRUE(client.send_internal(ping));
        const auto answer = client.receive();
        ASSERT_TRUE(answer);
        const auto* response = std::get_if<ser::InternalOperationResponse>(&answer->message);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->operation_code, 1);
        EXPECT_EQ(response->return_code, return_code::kOk);
        EXPECT_EQ(response->parameters.find_parameter(1), echoed);
        EXPECT_TRUE(response->parameters.find_parameter(2).is<std::int32_t>());
    }
}

TEST_F(HandlerBaseTest, UnknownInternalOperationGetsAnOrdinaryRefusal) {
    TestClient client(name_port());
    ASSERT_TRUE(client.connected());
    ser::InternalOperationRequest odd;
    odd.operation_code = 7;
    ASSERT_TRUE(client.send_internal(odd));
    const auto response = client.receive_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->operation_code, 7);
    EXPECT_EQ(response->return_code, return_code::kInvalidOperation);
    EXPECT_EQ(response->debug_message, "Unsupported internal operation 7");
}

TEST_F(HandlerBaseTest, RequestsOnChannelOneAreNotAnswered) {
    TestClient client(name_port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send_request(request(99), false, 1));
    ser::InternalOperationRequest ping;
    ping.operation_code = 1;
    ASSERT_TRUE(client.send_internal(ping, 1));
    // Once acknowledged, the server has handled both.
    ASSERT_TRUE(client.wait_acknowledged());
    ASSERT_TRUE(client.send_request(request(98)));
    const auto response = client.receive_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->operation_code, 98);
}

TEST_F(HandlerBaseTest, AuthenticatedClientGetsTheFallbackAnswers) {
    TestClient client(name_port());
    ASSERT_TRUE(client.connected());
    const auto auth =
        client.call(request(operation::kAuthenticate, {{param::kApplicationId, Value("demo")}}));
    ASSERT_TRUE(auth);
    ASSERT_EQ(auth->return_code, return_code::kOk);

    struct Case {
        std::uint8_t code;
        std::int16_t return_code;
        std::string text;
    };
    for (const Case& c :
         {Case{operation::kAuthenticate, return_code::kNotAllowed, "Already authenticated"},
          Case{operation::kAuthenticateOnce, return_code::kInvalidOperation,
               "Unsupported operation 231"},
          Case{operation::kGetRegions, return_code::kInvalidOperation,
               "Unsupported operation 220"}}) {
        const auto response =
            client.call(request(c.code, {{param::kApplicationId, Value("demo")}}));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->operation_code, c.code);
        EXPECT_EQ(response->return_code, c.return_code);
        EXPECT_EQ(response->debug_message, c.text);
    }
}

TEST_F(HandlerBaseTest, GarbageIsLoggedAndTheConnectionStays) {
    TestClient client(name_port());
    ASSERT_TRUE(client.connected());
    const std::uint8_t garbage[] = {0x01, 0x02, 0x03};
    ASSERT_TRUE(client.send_raw(garbage));
    EXPECT_TRUE(server.wait_for_line("Invalid packet (3 bytes in length) received"));
    const auto response = client.call(request(97));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->return_code, return_code::kInvalidOperation);
}

}  // namespace
}  // namespace tarko::e2e
