// The backend's side of a call: the body it is sent, and how its answers are
// read (only a well-formed allow or deny counts; the deny message is made
// safe to show).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "server/auth/backend_call.hpp"
#include "server/auth/query_form.hpp"

namespace server {
namespace {

using nlohmann::json;
using tarko::ser::Value;

TEST(BackendCall, BodyCarriesTheClientAsJson) {
    const struct {
        const char* name;
        Value data;
        bool present;
        json expected;
    } rows[] = {
        {"no data", Value(), false, nullptr},
        {"a string as it is", Value("token-text"), true, "token-text"},
        {"bytes as base64", Value(tarko::ser::Bytes{0xFF, 0x00, 0x41}), true, "/wBB"},
        {"a hashtable as an object", [] {
             auto table = tarko::ser::make_hashtable();
             (*table)[Value("level")] = Value(std::int32_t{7});
             return Value(table);
         }(), true, json{{"level", 7}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        BackendCallInput input;
        input.app_id = "demo";
        input.app_version = "1.0";
        input.auth_type = 10;
        input.user_id = "";
        input.parameters = "player=bob&note=two+words&bad=%zz&tag=%C3%A9";
        input.data = row.present ? &row.data : nullptr;
        input.client_address = "127.0.0.1:5000";
        input.request_id = "0123";
        input.timestamp = 1700000000;
        const json body = json::parse(backend_request_body(input));
        EXPECT_EQ(body["app_id"], "demo");
        EXPECT_EQ(body["app_version"], "1.0");
        EXPECT_EQ(body["auth_type"], 10);
        EXPECT_EQ(body["user_id"], "");
        EXPECT_EQ(body["parameters"],
                  (json{{"player", "bob"}, {"note", "two words"}, {"bad", "%zz"}, {"tag", "é"}}));
        EXPECT_EQ(body["data"], row.expected);
        EXPECT_EQ(body["client_address"], "127.0.0.1:5000");
        EXPECT_EQ(body["request_id"], "0123");
        EXPECT_EQ(body["timestamp"], 1700000000);
    }
}

TEST(BackendCall, SignatureCoversTimestampAndBody) {
    const std::string a = backend_signature("secret", 1700000000, "{}");
    EXPECT_TRUE(a.starts_with("sha256="));
    EXPECT_EQ(a.size(), 7U + 64U);
    EXPECT_NE(a, backend_signature("secret", 1700000001, "{}"));
    EXPECT_NE(a, backend_signature("secret", 1700000000, "{ }"));
    EXPECT_NE(a, backend_signature("other", 1700000000, "{}"));
    const auto headers = backend_request_headers("secret", 1700000000, "{}");
    EXPECT_EQ(headers, (std::vector<std::string>{"Content-Type: application/json",
                                                 "X-Tarko-Timestamp: 1700000000",
                                                 "X-Tarko-Signature: " + a}));
}

TEST(BackendCall, OnlyAWellFormedAllowOrDenyCounts) {
    using Kind = BackendVerdict::Kind;
    const std::string long_message(300, 'm');
    const struct {
        const char* name;
        std::string body;
        Kind kind;
        std::string user_id;
        std::string message;
    } rows[] = {
        {"allow", R"({"result":"allow","user_id":"player-7"})", Kind::Allow, "player-7", ""},
        {"allow with more fields", R"({"result":"allow","user_id":"p","extra":[1,2]})",
         Kind::Allow, "p", ""},
        {"deny with a message", R"({"result":"deny","message":"banned"})", Kind::Deny, "",
         "banned"},
        {"deny without a message", R"({"result":"deny"})", Kind::Deny, "", ""},
        {"deny with control characters", "{\"result\":\"deny\",\"message\":\"a\\nb\\u0007c\"}",
         Kind::Deny, "", "a b c"},
        {"deny with a long message", R"({"result":"deny","message":")" + long_message + "\"}",
         Kind::Deny, "", std::string(200, 'm')},
        // 199 ASCII bytes, then a two-byte character that would end at 201.
        {"deny cut at a character boundary",
         R"({"result":"deny","message":")" + std::string(199, 'a') + "\xC3\xA9\"}", Kind::Deny,
         "", std::string(199, 'a')},
        {"allow without a user id", R"({"result":"allow"})", Kind::Malformed, "", ""},
        {"allow with an empty user id", R"({"result":"allow","user_id":""})", Kind::Malformed, "",
         ""},
        {"allow with a numeric user id", R"({"result":"allow","user_id":7})", Kind::Malformed, "",
         ""},
        {"allow with a user id forging log lines",
         "{\"result\":\"allow\",\"user_id\":\"a\\nClient has authenticated as: root\"}",
         Kind::Malformed, "", ""},
        {"allow with an overlong user id",
         R"({"result":"allow","user_id":")" + std::string(257, 'u') + "\"}", Kind::Malformed, "",
         ""},
        {"deny with a numeric message", R"({"result":"deny","message":5})", Kind::Malformed, "",
         ""},
        {"another result", R"({"result":"maybe"})", Kind::Malformed, "", ""},
        {"no result", R"({"user_id":"x"})", Kind::Malformed, "", ""},
        {"not an object", R"(["allow"])", Kind::Malformed, "", ""},
        {"garbage", "<html>oops</html>", Kind::Malformed, "", ""},
        {"empty", "", Kind::Malformed, "", ""},
        {"deeply nested", std::string(10000, '[') + std::string(10000, ']'), Kind::Malformed, "",
         ""},
        {"over 64 KiB", R"({"result":"allow","user_id":"p","pad":")" + std::string(70000, 'x') +
                            "\"}",
         Kind::Malformed, "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const BackendVerdict verdict = parse_backend_answer(row.body);
        EXPECT_EQ(verdict.kind, row.kind);
        EXPECT_EQ(verdict.user_id, row.user_id);
        EXPECT_EQ(verdict.message, row.message);
    }
}

}  // namespace
}  // namespace server
