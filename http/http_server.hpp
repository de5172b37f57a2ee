#pragma once
// The admin server's socket work: a small single-threaded HTTP/1.1 server
// driven by the process's tick. The selector only reports readable sockets
// (mark_ready); service() accepts, reads, answers and closes. Every exchange
// is one request and one response, and the server closes the connection
// after answering. What a request is answered with is the handler's affair.
//
// Slow or silent clients cannot hold the port: a request must be complete
// within a deadline from its connection's accept, however its bytes trickle
// in; one address holds a few connections at most; and when every place is
// taken a new connection makes room, first by evicting a finished exchange,
// then the oldest unanswered one, so that the operator's /healthz gets
// through.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "http/http_request.hpp"

namespace server {

class HTTPServer {
public:
    using Clock = std::chrono::steady_clock;
    // Registers a socket with the selector, whose callback for it must call
    // mark_ready; false when the selector refuses it.
    using Watch = std::function<bool(int socket)>;
    using Unwatch = std::function<void(int socket)>;
    // The complete response bytes for one request. An exception ends that
    // request with a 500 and nothing else.
    using Handler = std::function<std::string(const HttpRequest& request)>;

    static constexpr std::size_t kMaxClients = 256;
    static constexpr std::size_t kMaxClientsPerAddress = 16;
    static constexpr std::size_t kReadSize = 4096;
    static constexpr std::size_t kMaxInput = 65536;
    // From the accept until the request is complete.
    static constexpr std::chrono::seconds kRequestDeadline{10};
    // Without traffic, once the request is answered (a slow reader of the
    // answer).
    static constexpr std::chrono::seconds kIdleTimeout{30};
    static constexpr int kBacklog = 64;
    // Connections taken from the backlog per service step.
    static constexpr std::size_t kAcceptsPerService = 16;

    explicit HTTPServer(Handler handler);
    HTTPServer(const HTTPServer&) = delete;
    HTTPServer& operator=(const HTTPServer&) = delete;
    // Closes the listening socket and every client socket.
    ~HTTPServer();

    void set_watch(Watch watch) { watch_ = std::move(watch); }
    void set_unwatch(Unwatch unwatch) { unwatch_ = std::move(unwatch); }

    // Binds a TCP socket to the dotted IPv4 `address` and `port` (0: any
    // free port) and listens. False, without a listening socket, when the
    // address is not dotted IPv4 (logged) or binding fails (the caller logs).
    bool listen(std::string_view address, std::uint16_t port);

    // Called from the selector's callback: records the socket, reads nothing.
    void mark_ready(int socket);
    // The periodic step: one accept, then reading, answering, sending and
    // dropping clients. Does nothing without a listening socket.
    void service() { service(Clock::now()); }
    void service(Clock::time_point now);

    bool listening() const { return listener_ >= 0; }
    // The bound port, 0 when not listening.
    std::uint16_t local_port() const;
    std::size_t client_count() const { return clients_.size(); }
    bool listener_watched() const { return listener_watched_; }
    // Connections closed to make room for a newer one, and connections
    // refused because their address held its limit already.
    std::uint64_t evictions() const { return evictions_; }
    std::uint64_t refused() const { return refused_; }

private:
    struct HttpClient {
        int socket = -1;
        std::uint32_t address = 0;  // IPv4, host order
        Clock::time_point accepted;
        std::string input;
        std::string output;
        bool closed = false;
        bool answered = false;
        bool send_shut = false;
        Clock::time_point last_activity;
    };

    void accept_waiting(Clock::time_point now);
    // Closes the client that can best spare its place; false when none.
    bool evict_one();
    std::size_t clients_from(std::uint32_t address) const;
    void receive(HttpClient& client, Clock::time_point now);
    void handle_input(HttpClient& client);
    void answer(HttpClient& client, std::string response);
    void send_output(HttpClient& client, Clock::time_point now);
    void drop_closed_clients();
    void close_client(const HttpClient& client);
    bool is_ready(int socket) const;

    Handler handler_;
    Watch watch_;
    Unwatch unwatch_;
    std::shared_ptr<spdlog::logger> logger_;
    int listener_ = -1;
    bool listener_watched_ = false;
    std::vector<int> ready_;
    std::vector<HttpClient> clients_;
    std::uint64_t evictions_ = 0;
    std::uint64_t refused_ = 0;
};

}  // namespace server
