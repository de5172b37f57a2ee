#include "http/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>

#include "http/http_response.hpp"
#include "http/request_parser.hpp"
#include "log/logger.hpp"

namespace server {
namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// EINTR counts as would-block too: the interrupted call is repeated in a later tick instead of
// costing the client its connection.
bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters because tolower is undefined for negative char values, which
               // bytes above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The declared body length: none without the header, nullopt inside an
// optional when the value is not a plain decimal number.
struct DeclaredLength {
    bool present = false;
    std::optional<std::size_t> length;
};

DeclaredLength declared_length(const HttpRequest& request) {
    // The header map is case-sensitive, so a find() would miss "content-length"; hence the walk
    // with same_name.
    for (const auto& [name, value] : request.headers) {
        if (!same_name(name, "Content-Length"))
            continue;
        std::size_t length = 0;
        const auto* end = value.data() + value.size();
        const auto [ptr, error] = std::from_chars(value.data(), end, length);
        // from_chars must consume the whole value: "12" gives 12, while "12x", "-1", an empty
        // value and a number too large for size_t all give nullopt.
        if (error != std::errc() || ptr != end || value.empty())
            return {true, std::nullopt};
        return {true, length};
    }
    return {};
}

}  // namespace

HTTPServer::HTTPServer(Handler handler)
    : handler_(std::move(handler)), logger_(named_logger("HTTPServer")) {}

// Sockets are unwatched before they are closed, because the system may hand a closed descriptor
// number to an unrelated socket that the selector would then mistake for ours.
HTTPServer::~HTTPServer() {
    for (const auto& client : clients_) {
        if (unwatch_)
            unwatch_(client.socket);
        ::close(client.socket);
    }
    if (listener_ >= 0) {
        if (listener_watched_ && unwatch_)
            unwatch_(listener_);
        ::close(listener_);
    }
}

bool HTTPServer::listen(std::string_view address, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(address);
    if (::inet_pton(AF_INET, text.c_str(), &addr.sin_addr) != 1) {
        logger_->error("Invalid address: {}", address);
        ::close(fd);
        return false;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(fd, kBacklog) != 0) {
        ::close(fd);
        return false;
    }
    listener_ = fd;
    // Without a watch function, or when it refuses, the listener stays unwatched for now and
    // watch_listener_while_room() tries again at the end of the next service().
    listener_watched_ = watch_ && watch_(listener_);
    logger_->info("Listening on http://{}:{}", address, port);
    return true;
}

std::uint16_t HTTPServer::local_port() const {
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (listener_ < 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 0;
    return ntohs(addr.sin_port);
}

void HTTPServer::mark_ready(int socket) {
    ready_.push_back(socket);
}

bool HTTPServer::is_ready(int socket) const {
    return std::find(ready_.begin(), ready_.end(), socket) != ready_.end();
}

void HTTPServer::service(Clock::time_point now) {
    if (listener_ < 0)
        return;
    if (is_ready(listener_))
        accept_waiting(now);

    for (auto& client : clients_) {
        if (client.closed)
            continue;
        // A request that trickles in byte by byte still has to be complete
        // in time: the deadline runs from the accept.
        const bool late = !client.answered && now - client.accepted > kRequestDeadline;
        if (late || now - client.last_activity > kIdleTimeout) {
            logger_->warn("Client timed out (fd: {})", client.socket);
            client.closed = true;
            continue;
        }
        if (is_ready(client.socket))
            receive(client, now);
        if (!client.closed && !client.output.empty())
            send_output(client, now);
        if (!client.closed && client.answered && client.output.empty() && !client.send_shut) {
            ::shutdown(client.socket, SHUT_WR);
            client.send_shut = true;
        }
    }
    drop_closed_clients();
    ready_.clear();
}

void HTTPServer::accept_waiting(Clock::time_point now) {
    for (std::size_t accepted = 0; accepted < kAcceptsPerService; ++accepted) {
        sockaddr_in from{};
        socklen_t length = sizeof(from);
        const int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&from), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const std::uint32_t address = ntohl(from.sin_addr.s_addr);
        if (clients_from(address) >= kMaxClientsPerAddress ||
            (clients_.size() >= kMaxClients && !evict_one())) {
            ++refused_;
            ::close(fd);
            continue;
        }
        // Pages, the chart library and the fonts then leave in one tick
        // instead of one buffer's worth per tick (the kernel caps the value).
        const int send_buffer = 1 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
        HttpClient client;
        client.socket = fd;
        client.address = address;
        client.accepted = now;
        client.last_activity = now;
        clients_.push_back(std::move(client));
        if (watch_)
            watch_(fd);
    }
}

// A finished exchange (answered, its answer out) first, the oldest of them;
// else the unanswered client accepted first, the nearest to its deadline;
// else the oldest one still sending its answer.
bool HTTPServer::evict_one() {
    const auto rank = [](const HttpClient& c) {
        if (c.closed || (c.answered && c.output.empty()))
            return 0;
        return c.answered ? 2 : 1;
    };
    auto victim = std::min_element(clients_.begin(), clients_.end(),
                                   [&](const HttpClient& a, const HttpClient& b) {
                                       const int ra = rank(a);
                                       const int rb = rank(b);
                                       return ra != rb ? ra < rb : a.accepted < b.accepted;
                                   });
    if (victim == clients_.end())
        return false;
    close_client(*victim);
    clients_.erase(victim);
    ++evictions_;
    return true;
}

std::size_t HTTPServer::clients_from(std::uint32_t address) const {
    return static_cast<std::size_t>(std::count_if(
        clients_.begin(), clients_.end(),
        [address](const HttpClient& c) { return !c.closed && c.address == address; }));
}

void HTTPServer::receive(HttpClient& client, Clock::time_point now) {
    char buffer[kReadSize];
    const auto got = ::recv(client.socket, buffer, sizeof(buffer), 0);
    if (got > 0) {
        client.last_activity = now;
        const auto size = static_cast<std::size_t>(got);
        // Checked before appending, so input never grows beyond kMaxInput: with 63000 bytes held,
        // a read of 4096 would make 67096, over 65536, and is discarded with a 413.
        if (client.input.size() + size > kMaxInput) {
            // Input after an answer is only drained: the one response is out.
            if (!client.answered)
                answer(client, error_response(413, "Payload Too Large"));
            return;
        }
        client.input.append(buffer, size);
        // Once answered, a client's further bytes can no longer reach the handler, which keeps it
        // to one response per connection.
        if (!client.answered && client.input.size() > 3 &&
            client.input.find(kHeaderEnd) != std::string::npos)
            handle_input(client);
        return;
    }
    // A read of 0 means the peer has finished sending; a would-block error merely leaves the
    // client for a later tick.
    if (got == 0 || !would_block(errno))
        client.closed = true;
}

// Runs again from the start of the input whenever more bytes arrive for an unanswered request, so
// it must leave client.input unchanged until it answers.
void HTTPServer::handle_input(HttpClient& client) {
    auto parsed = parse_request(std::string_view(client.input));
    if (!parsed) {
        answer(client, error_response(400, "Bad Request"));
        return;
    }
    HttpRequest& request = *parsed;
    // A body may follow its header block in later segments: wait for the
    // declared length, within the input limit.
    const auto declared = declared_length(request);
    if (declared.present) {
        if (!declared.length) {
            answer(client, error_response(400, "Bad Request"));
            return;
        }
        // The parser puts all bytes after the empty line into the body, so the difference is the
        // header block. It cannot exceed kMaxInput, so the subtraction below does not wrap: a
        // 100-byte header block leaves 65436 bytes for the body.
        const std::size_t header_size = client.input.size() - request.body.size();
        if (*declared.length > kMaxInput - header_size) {
            answer(client, error_response(413, "Payload Too Large"));
            return;
        }
        // Returning without an answer means waiting: the next receive() parses again with the
        // longer input.
        if (request.body.size() < *declared.length)
            return;
        // Bytes beyond the declared length are cut off: with a length of 5 and 8 bytes received,
        // the handler sees the first 5. Without the header it sees whatever has arrived so far.
        request.body.resize(*declared.length);
    }
    // An exception must not escape into the tick, where it would interrupt the service of the
    // other clients.
    try {
        answer(client, handler_(request));
    } catch (const std::exception& e) {
        answer(client, error_response(500, std::string("Internal Error: ") + e.what()));
    } catch (...) {
        answer(client, error_response(500, "Internal Error"));
    }
}

void HTTPServer::answer(HttpClient& client, std::string response) {
    client.output += response;
    client.answered = true;
}

void HTTPServer::send_output(HttpClient& client, Clock::time_point now) {
    std::size_t done = 0;
    // Sends until the kernel buffer is full. The unsent rest stays in output, and service() tries
    // again next tick without needing a ready mark. MSG_NOSIGNAL turns a vanished peer into an
    // error instead of a SIGPIPE that would end the process.
    while (done < client.output.size()) {
        const auto sent = ::send(client.socket, client.output.data() + done,
                                 client.output.size() - done, MSG_NOSIGNAL);
        if (sent > 0) {
            client.last_activity = now;
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && !would_block(errno))
            client.closed = true;
        break;
    }
    client.output.erase(0, done);
}

void HTTPServer::close_client(const HttpClient& client) {
    if (unwatch_)
        unwatch_(client.socket);
    ::close(client.socket);
}

void HTTPServer::drop_closed_clients() {
    const auto first_closed = std::stable_partition(clients_.begin(), clients_.end(),
                                                    [](const HttpClient& c) { return !c.closed; });
    for (auto it = first_closed; it != clients_.end(); ++it)
        close_client(*it);
    clients_.erase(first_closed, clients_.end());
}

}  // namespace server
