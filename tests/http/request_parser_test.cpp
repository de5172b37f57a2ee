/*
 * Checks parse_request with tables of inputs and expected results. Three tables, for the request
 * line, the query and the headers with the body, feed the same parameterised fixture, and each row
 * runs twice: once through the text overload and once through the byte overload. expect_result
 * does the comparison for both, so they are held to identical behaviour. The final test replays a
 * directory of stored inputs and asks only for a request or one of the two known error texts.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "http/request_parser.hpp"

namespace server {
namespace {

using namespace std::string_literals;

// This one is for input without any CR LF. The other is for a first line that does end but has
// fewer than three pieces.
constexpr const char* kNoRequestLine = "Malformed HTTP: No request line found";
constexpr const char* kBadRequestLine = "Malformed Request Line";

// The defaults let a row name only the parts it cares about. The body is taken as a string with
// its length, so zero bytes inside it survive.
HttpRequest request(std::string method, std::string path, std::string version,
                    std::map<std::string, std::string> query = {},
                    std::map<std::string, std::string> headers = {}, std::string body = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.version = std::move(version);
    r.query = std::move(query);
    r.headers = std::move(headers);
    r.body.assign(body.begin(), body.end());
    return r;
}

struct ParseCase {
    const char* name;
    std::string input;
    std::optional<HttpRequest> expected;  // empty: parsing fails with `error`
    std::string error;
};

// Makes the test framework print a row by its name and not as raw bytes.
std::ostream& operator<<(std::ostream& out, const ParseCase& c) {
    return out << c.name;
}

void expect_result(const ParseCase& c, const HttpParseResult& result) {
    // An expected failure ends here, since there is no request to compare.
    if (!c.expected) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.error);
        return;
    }
    // The error text is read only if the assertion fails, which is the only time the result holds
    // one.
    ASSERT_TRUE(result.has_value()) << result.error();
    const HttpRequest& got = result.value();
    EXPECT_EQ(got.method, c.expected->method);
    EXPECT_EQ(got.path, c.expected->path);
    EXPECT_EQ(got.version, c.expected->version);
    EXPECT_EQ(got.query, c.expected->query);
    EXPECT_EQ(got.headers, c.expected->headers);
    // Compared as strings so that a mismatch is printed as text.
    EXPECT_EQ(std::string(got.body.begin(), got.body.end()),
              std::string(c.expected->body.begin(), c.expected->body.end()));
}

class ParseRequestTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseRequestTest, ParsesTextInput) {
    expect_result(GetParam(), parse_request(std::string_view(GetParam().input)));
}

TEST_P(ParseRequestTest, ParsesByteInputTheSame) {
    const std::string& text = GetParam().input;
    // The bytes are copied with the string's own length, so embedded zeros reach the parser here
    // too.
    const std::vector<std::uint8_t> bytes(text.begin(), text.end());
    expect_result(GetParam(), parse_request(std::span<const std::uint8_t>(bytes)));
}

// The line is cut at every single blank, and empty pieces count. "GET  / HTTP/1.1" gives "GET",
// "", "/" and "HTTP/1.1", so the target is empty, "/" lands in the version and the fourth piece is
// ignored. A lone CR or LF does not end the line.
const ParseCase kRequestLineCases[] = {
    {"plain_get", "GET / HTTP/1.1\r\n\r\n", request("GET", "/", "HTTP/1.1"), {}},
    {"two_blanks_give_empty_target", "GET  / HTTP/1.1\r\n\r\n", request("GET", "", "/"), {}},
    {"pieces_after_third_ignored",
     "GET /a HTTP/1.1 extra more\r\n\r\n",
     request("GET", "/a", "HTTP/1.1"),
     {}},
    {"trailing_blank_gives_empty_version", "GET / \r\n\r\n", request("GET", "/", ""), {}},
    {"only_request_line", "POST / HTTP/1.1\r\n", request("POST", "/", "HTTP/1.1"), {}},
    {"two_pieces", "GET /\r\n\r\n", std::nullopt, kBadRequestLine},
    {"one_piece", "GET\r\n\r\n", std::nullopt, kBadRequestLine},
    {"empty_request_line", "\r\n\r\n", std::nullopt, kBadRequestLine},
    {"bare_line_end", "\r\n", std::nullopt, kBadRequestLine},
    {"tab_is_not_a_separator", "GET\t/ HTTP/1.1\r\n\r\n", std::nullopt, kBadRequestLine},
    {"empty_input", "", std::nullopt, kNoRequestLine},
    {"single_byte", "\r", std::nullopt, kNoRequestLine},
    {"no_line_end", "GET / HTTP/1.1", std::nullopt, kNoRequestLine},
    {"newline_only_line_ends", "GET / HTTP/1.1\n\n", std::nullopt, kNoRequestLine},
    {"carriage_return_at_end", "GET / HTTP/1.1\r", std::nullopt, kNoRequestLine},
};
INSTANTIATE_TEST_SUITE_P(RequestLine, ParseRequestTest, testing::ValuesIn(kRequestLineCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Parts are separated by "&" and split at their first "=". The query "&&x=&=v&" has the parts "",
// "", "x=", "=v" and "": the empty ones are skipped, and what remains is x with an empty value and
// an empty name with the value v. Percent signs and plus signs stay as they are.
const ParseCase kQueryCases[] = {
    {"name_without_value",
     "POST /?init HTTP/1.1\r\n\r\n",
     request("POST", "/", "HTTP/1.1", {{"init", ""}}),
     {}},
    {"split_at_first_equals",
     "GET /p?a=1&b=2=3&c HTTP/1.1\r\n\r\n",
     request("GET", "/p", "HTTP/1.1", {{"a", "1"}, {"b", "2=3"}, {"c", ""}}),
     {}},
    {"path_before_first_question_mark",
     "GET /p?x=1?y=2 HTTP/1.1\r\n\r\n",
     request("GET", "/p", "HTTP/1.1", {{"x", "1?y=2"}}),
     {}},
    {"empty_query", "GET /p? HTTP/1.1\r\n\r\n", request("GET", "/p", "HTTP/1.1"), {}},
    {"empty_parts_skipped",
     "GET /?&&x=&=v& HTTP/1.1\r\n\r\n",
     request("GET", "/", "HTTP/1.1", {{"x", ""}, {"", "v"}}),
     {}},
    {"later_name_wins",
     "GET /?a=1&a=2 HTTP/1.1\r\n\r\n",
     request("GET", "/", "HTTP/1.1", {{"a", "2"}}),
     {}},
    {"not_decoded",
     "GET /a%20b?k%3D=v+w HTTP/1.1\r\n\r\n",
     request("GET", "/a%20b", "HTTP/1.1", {{"k%3D", "v+w"}}),
     {}},
    {"empty_target_with_query_only",
     "GET ?q=1 HTTP/1.1\r\n\r\n",
     request("GET", "", "HTTP/1.1", {{"q", "1"}}),
     {}},
};
INSTANTIATE_TEST_SUITE_P(Query, ParseRequestTest, testing::ValuesIn(kQueryCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Names and values are trimmed around the first colon, and names differ by case. A header line
// counts only if it is terminated, so the tail "Tail: y" is lost. The body is whatever follows the
// first empty line and needs no Content-Length. Inputs with zero bytes carry the s suffix, because
// a plain literal would be cut at the first zero when turned into a string.
const ParseCase kHeaderAndBodyCases[] = {
    {"trimmed_name_and_value",
     "GET / HTTP/1.1\r\n Host :  example.org \t\r\nX-A:b\r\n\r\n",
     request("GET", "/", "HTTP/1.1", {}, {{"Host", "example.org"}, {"X-A", "b"}}),
     {}},
    {"later_same_name_replaces_case_sensitive",
     "GET / HTTP/1.1\r\nA: 1\r\nA: 2\r\na: 3\r\n\r\n",
     request("GET", "/", "HTTP/1.1", {}, {{"A", "2"}, {"a", "3"}}),
     {}},
    {"line_without_colon_skipped",
     "GET / HTTP/1.1\r\nnot a header\r\nK: v\r\n\r\n",
     request("GET", "/", "HTTP/1.1", {}, {{"K", "v"}}),
     {}},
    {"value_keeps_later_colons",
     "GET / HTTP/1.1\r\nHost: a:80\r\n: empty name\r\n\r\n",
     request("GET", "/", "HTTP/1.1", {}, {{"Host", "a:80"}, {"", "empty name"}}),
     {}},
    {"no_empty_line_drops_unterminated_tail",
     "GET / HTTP/1.1\r\nHost: x\r\nTail: y",
     request("GET", "/", "HTTP/1.1", {}, {{"Host", "x"}}),
     {}},
    {"body_is_everything_after_empty_line",
     "POST /batch HTTP/1.1\r\nContent-Length: 10\r\n\r\nab\r\n\r\nc: d",
     request("POST", "/batch", "HTTP/1.1", {}, {{"Content-Length", "10"}}, "ab\r\n\r\nc: d"),
     {}},
    {"body_keeps_zero_bytes",
     "POST / HTTP/1.1\r\n\r\n\0\x01\xff\0"s,
     request("POST", "/", "HTTP/1.1", {}, {}, "\0\x01\xff\0"s),
     {}},
    {"zero_bytes_in_request_line", "G\0T /\0 HTTP\r\n\r\n"s, request("G\0T"s, "/\0"s, "HTTP"), {}},
};
INSTANTIATE_TEST_SUITE_P(HeadersAndBody, ParseRequestTest, testing::ValuesIn(kHeaderAndBodyCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Every input the fuzzer ever kept (crashers included) must parse to a
// request or to one of the two error texts.
TEST(ParseRequestCorpus, EveryCorpusFileParsesCleanly) {
    const std::filesystem::path corpus = TARKO_HTTP_CORPUS_DIR;
    // Walking a directory that does not exist would throw, so the test stops here first.
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        if (!entry.is_regular_file())
            continue;
        ++files;
        // Binary mode keeps line ends and zero bytes exactly as stored.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        const HttpParseResult result = parse_request(std::string_view(bytes));
        if (!result.has_value()) {
            EXPECT_TRUE(result.error() == kNoRequestLine || result.error() == kBadRequestLine)
                << entry.path() << ": " << result.error();
        } else {
            // The body is a part of the input, so it can never be longer.
            EXPECT_LE(result.value().body.size(), bytes.size()) << entry.path();
        }
    }
    // Without this, an empty directory would let the test pass with nothing parsed.
    EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace server
