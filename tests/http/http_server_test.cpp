// The admin server's socket work over real loopback connections: when a
// request is handled, the limits, the error answers, the request deadline
// that a trickle does not move, the idle time-out, the bound per address and
// the room a full client list makes for a newcomer. The selector is played
// by the test: every watched socket is reported ready before each service
// step (a spurious report only reads would-block).

#include "http/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/http_response.hpp"
#include "http/json_text.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;

// A blocking loopback TCP client, from 127.0.0.1 or another loopback
// address (host order).
class Client {
public:
    explicit Client(std::uint16_t port, std::uint32_t source = INADDR_LOOPBACK) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(source);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0)
            throw std::runtime_error("bind failed");
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
            throw std::runtime_error("connect failed");
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { ::close(fd_); }

    void send(const std::string& bytes) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test program. A failed assertion leaves only this function, not the
        // calling test.
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    // Everything received so far without waiting.
    std::string take() {
        std::string got;
        char buffer[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0)
                return got;
            const auto n = ::recv(fd_, buffer, sizeof(buffer), 0);
            // Both the end of the stream and a receive error mark the client closed. That is
            // noticed only here, so closed() says nothing new until take() has run.
            if (n <= 0) {
                closed_ = true;
                return got;
            }
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
    bool closed() const { return closed_; }

private:
    int fd_ = -1;
    bool closed_ = false;
};

class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<HTTPServer>([this](const HttpRequest& request) {
            // Recorded before the path is looked at, so a request that makes the handler throw is
            // in the list as well.
            seen_.push_back(request);
            if (request.path == "/throw")
                throw std::runtime_error("boom");
            return json_response(200, nlohmann::json{{"path", request.path}});
        });
        // Returns true only when the socket was not watched before.
        server_->set_watch([this](int socket) { return watched_.insert(socket).second; });
        server_->set_unwatch([this](int socket) { watched_.erase(socket); });
        // Port 0 lets the kernel pick a free one, so runs do not collide; the clients get the
        // number from local_port.
        ASSERT_TRUE(server_->listen("127.0.0.1", 0));
        port_ = server_->local_port();
    }

    // One service step with every watched socket reported ready. The kernel
    // needs a moment to move loopback bytes; a short pause keeps steps apart.
    void step(std::chrono::seconds later = 0s) {
        // Time is moved by hand, so the idle limit can be tested without waiting for it.
        now_ += later;
        ::usleep(2000);
        // The walk over the set is finished before service runs, since service may watch or
        // unwatch sockets and would change the set underneath it.
        for (const int socket : watched_)
            server_->mark_ready(socket);
        server_->service(now_);
    }
    void steps(int count) {
        for (int i = 0; i < count; ++i)
            step();
    }

    // Before the server: its destructor unwatches its sockets.
    std::set<int> watched_;
    std::vector<HttpRequest> seen_;
    std::unique_ptr<HTTPServer> server_;
    std::uint16_t port_ = 0;
    // Starts well away from the clock's zero point.
    HTTPServer::Clock::time_point now_{std::chrono::hours(1)};
};

// Skips the four bytes of the blank line that ends the headers. A response without one gives an
// empty string.
std::string body_of(const std::string& response) {
    const auto end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

// Without a line end the whole response is returned, so an incomplete answer shows up in full in
// the failure message.
std::string status_line(const std::string& response) {
    return response.substr(0, response.find("\r\n"));
}

TEST_F(HttpServerTest, RequestInSegmentsIsHandledOnceTheHeaderBlockIsComplete) {
    Client client(port_);
    steps(2);
    // The cut falls inside the version. The next piece completes a header line but not the blank
    // line, so the handler must still not have run.
    client.send("GET /apps HT");
    steps(2);
    client.send("TP/1.1\r\nHost: x\r\n");
    steps(2);
    EXPECT_TRUE(seen_.empty());
    client.send("\r\n");
    steps(3);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].path, "/apps");
    const std::string response = client.take();
    EXPECT_EQ(status_line(response), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(response), R"({"path":"/apps"})");
    EXPECT_TRUE(client.closed()) << "sending is shut once the answer is out";
}

TEST_F(HttpServerTest, BodyAfterTheHeaderBlockIsWaitedForUpToItsDeclaredLength) {
    Client client(port_);
    steps(2);
    // The header block is complete, but ten body bytes are announced and none has arrived.
    client.send("POST /batch HTTP/1.1\r\nContent-Length: 10\r\n\r\n");
    steps(3);
    EXPECT_TRUE(seen_.empty());
    client.send("0123456789");
    steps(3);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(std::string(seen_[0].body.begin(), seen_[0].body.end()), "0123456789");
}

struct ErrorCase {
    const char* name;
    std::string request;
    std::string status_line;
    std::string body;
};

class HttpServerErrorTest : public HttpServerTest,
                            public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(HttpServerErrorTest, AnswersWithTheErrorForm) {
    const auto& c = GetParam();
    Client client(port_);
    steps(2);
    // In pieces of at most 4096 bytes, as one service step reads them.
    for (std::size_t at = 0; at < c.request.size(); at += 16384) {
        // Each slice gets six steps before the next is sent. The longest request, 5 + 70000 bytes,
        // goes out in five slices: four of 16384 and one of 4469.
        client.send(c.request.substr(at, 16384));
        steps(6);
    }
    steps(3);
    const std::string response = client.take();
    EXPECT_EQ(status_line(response), c.status_line);
    EXPECT_EQ(body_of(response), c.body);
}

// Each answer has "Error" after its status code, and the specific reason stands only in the JSON
// body. The declared length of 70000 is refused from the header alone, as no body is sent, while
// the other oversized request never completes its first line. The case names become test names, so
// they may contain only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, HttpServerErrorTest,
    ::testing::Values(ErrorCase{"request_line_of_two_pieces", "GET /\r\n\r\n", "HTTP/1.1 400 Error",
                                R"({"error":"Bad Request"})"},
                      ErrorCase{"content_length_not_a_number",
                                "POST /batch HTTP/1.1\r\nContent-Length: x\r\n\r\n",
                                "HTTP/1.1 400 Error", R"({"error":"Bad Request"})"},
                      ErrorCase{"declared_body_beyond_the_limit",
                                "POST /batch HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",
                                "HTTP/1.1 413 Error", R"({"error":"Payload Too Large"})"},
                      ErrorCase{"input_beyond_the_limit", "GET /" + std::string(70000, 'a'),
                                "HTTP/1.1 413 Error", R"({"error":"Payload Too Large"})"},
                      ErrorCase{"handler_exception_ends_only_that_request",
                                "GET /throw HTTP/1.1\r\n\r\n", "HTTP/1.1 500 Error",
                                R"({"error":"Internal Error: boom"})"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(HttpServerTest, InputAfterTheAnswerIsNeverHandled) {
    Client client(port_);
    steps(2);
    // The second request arrives in the same send as the first, and the third only after the
    // answer. Both must be ignored.
    client.send("GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n");
    steps(3);
    client.send("GET /c HTTP/1.1\r\n\r\n");
    steps(3);
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].path, "/a");
}

// The deadline runs from the accept: bytes that keep trickling in do not
// move it. Once answered, a client that does not read on is dropped after
// the idle time-out.
TEST_F(HttpServerTest, RequestsHaveADeadlineAndAnsweredClientsAnIdleTimeOut) {
    Client silent(port_);
    Client trickling(port_);
    Client answered(port_);
    steps(2);
    ASSERT_EQ(server_->client_count(), 3u);
    answered.send("GET /a HTTP/1.1\r\n\r\n");
    steps(2);
    for (int second = 0; second < 10; ++second) {
        trickling.send("G");
        step(1s);
    }
    EXPECT_EQ(server_->client_count(), 3u) << "exactly 10 s is not yet too late";
    trickling.send("E");
    step(1s);
    EXPECT_EQ(server_->client_count(), 1u) << "both unanswered ones are late";
    silent.take();
    trickling.take();
    EXPECT_TRUE(silent.closed());
    EXPECT_TRUE(trickling.closed());
    EXPECT_FALSE(answered.closed());
    step(19s);
    EXPECT_EQ(server_->client_count(), 1u) << "an answered client may idle 30 s";
    step(1s);
    EXPECT_EQ(server_->client_count(), 0u);
}

TEST_F(HttpServerTest, OneAddressHoldsAFewConnectionsAtMost) {
    std::vector<std::unique_ptr<Client>> hog;
    for (std::size_t i = 0; i < HTTPServer::kMaxClientsPerAddress + 3; ++i) {
        hog.push_back(std::make_unique<Client>(port_, 0x7F000002));
        step();
    }
    EXPECT_EQ(server_->client_count(), HTTPServer::kMaxClientsPerAddress);
    EXPECT_EQ(server_->refused(), 3u);
    Client operator_client(port_);
    steps(2);
    operator_client.send("GET /healthz HTTP/1.1\r\n\r\n");
    steps(3);
    EXPECT_EQ(status_line(operator_client.take()), "HTTP/1.1 200 OK");
}

// Every place taken by silent clients from many addresses: a newcomer still
// gets in, and the oldest silent one makes room; a finished exchange goes
// before any of them.
TEST_F(HttpServerTest, AFullClientListMakesRoomForANewcomer) {
    std::vector<std::unique_ptr<Client>> silent;
    for (std::size_t i = 0; i < HTTPServer::kMaxClients; ++i) {
        silent.push_back(std::make_unique<Client>(
            port_, 0x7F010000 + static_cast<std::uint32_t>(i / HTTPServer::kMaxClientsPerAddress)));
        if (i % 8 == 7)
            step();
    }
    steps(4);
    ASSERT_EQ(server_->client_count(), HTTPServer::kMaxClients);
    EXPECT_TRUE(server_->listener_watched());

    Client operator_client(port_);
    steps(2);
    EXPECT_EQ(server_->evictions(), 1u);
    operator_client.send("GET /healthz HTTP/1.1\r\n\r\n");
    steps(3);
    EXPECT_EQ(status_line(operator_client.take()), "HTTP/1.1 200 OK");
    silent.front()->take();
    EXPECT_TRUE(silent.front()->closed()) << "the oldest silent client made room";

    // The operator's finished exchange goes first next time.
    Client second(port_);
    steps(2);
    EXPECT_EQ(server_->evictions(), 2u);
    EXPECT_TRUE(operator_client.closed() || (operator_client.take(), operator_client.closed()));
    silent[1]->take();
    EXPECT_FALSE(silent[1]->closed());
}

TEST(HttpServerListen, RefusesAnAddressThatIsNotDottedIpv4) {
    HTTPServer server([](const HttpRequest&) { return std::string(); });
    // A host name is refused and not looked up.
    EXPECT_FALSE(server.listen("localhost", 0));
    EXPECT_FALSE(server.listening());
    server.service();  // does nothing without a listening socket
}

TEST(HttpResponse, FollowsTheTemplates) {
    // The stamp is inserted into the expected texts at run time, so only its length is fixed here.
    const std::string stamp(build_stamp());
    EXPECT_EQ(stamp.size(), 20u) << stamp;
    // This template puts "OK" after any status it is given, even 404. The keys come out sorted, a
    // before b, and the body {"a":"x","b":1} counts 15 bytes.
    EXPECT_EQ(json_response(404, nlohmann::json{{"b", 1}, {"a", "x"}}),
              "HTTP/1.1 404 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
              "Connection: close\r\nServer: TarkoServer (" +
                  stamp + ")\r\n\r\n{\"a\":\"x\",\"b\":1}");
    EXPECT_EQ(error_response(413, "Payload Too Large"),
              "HTTP/1.1 413 Error\r\nContent-Type: application/json\r\nContent-Length: 29\r\n"
              "Connection: close\r\nServer: TarkoServer (" +
                  stamp + ")\r\n\r\n{\"error\":\"Payload Too Large\"}");
    EXPECT_EQ(page_response("text/css", "a{}"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/css\r\nContent-Length: 3\r\n"
              "Connection: close\r\nServer: TarkoServer (" +
                  stamp + ")\r\n\r\na{}");
}

TEST(JsonText, ReplacesInvalidUtf8InsteadOfFailing) {
    // The two bytes 0xFF and 0xFE are each replaced by U+FFFD, which is EF BF BD in UTF-8. Valid
    // text passes unescaped, in keys as in values. The literal is split before the b because b is
    // a hex digit and would otherwise be read as part of the escape.
    const nlohmann::json value = {{"id", std::string("a\xff\xfe"
                                                     "b")},
                                  {"\xc3\xa9", "\xc3\xa9"}};
    EXPECT_EQ(json_text(value),
              "{\"id\":\"a\xef\xbf\xbd\xef\xbf\xbd"
              "b\",\"\xc3\xa9\":\"\xc3\xa9\"}");
}

}  // namespace
}  // namespace server
