/*
 * Speaks HTTP over a fresh loopback socket for each request and returns the answer split into
 * status, headers and body. http_get formats a request and goes through http_exchange, which
 * connects, sends, reads until the peer closes and only then parses. The other functions help to
 * prepare a server and its requests.
 */
#include "http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "server_process.hpp"

namespace tarko::e2e {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

std::optional<HttpAnswer> http_exchange(std::uint16_t port,
                                        const std::vector<std::string>& pieces) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto addr = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return std::nullopt;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto& piece = pieces[i];
        // MSG_NOSIGNAL turns a peer that has already closed into an error return; otherwise
        // SIGPIPE could end the test process. A short send counts as failure too.
        if (::send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(piece.size()))
            return std::nullopt;
    }
    std::string raw;
    // One deadline covers the whole answer, so a server trickling bytes cannot extend it. It
    // starts after the last piece is sent.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Must come before poll, where a negative timeout would wait forever.
        if (left.count() <= 0)
            return std::nullopt;
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return std::nullopt;
        const auto n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        raw.append(buffer, static_cast<std::size_t>(n));
    }
    const auto head_end = raw.find("\r\n\r\n");
    // The status sits at offset 9: "HTTP/1.1 200 OK" gives "200", so at least 12 bytes are needed.
    if (raw.size() < 12 || head_end == std::string::npos)
        return std::nullopt;
    HttpAnswer answer;
    answer.status = std::stoi(raw.substr(9, 3));
    answer.headers = raw.substr(0, head_end);
    answer.body = raw.substr(head_end + 4);
    return answer;
}

std::optional<HttpAnswer> http_get(std::uint16_t port, const std::string& path) {
    return http_exchange(port, {fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path)});
}

// Binding port 0 lets the kernel choose, and getsockname reads the choice back. Fd closes the
// socket on return, which frees the port for the server. Returns 0 if the bind fails.
std::uint16_t free_tcp_port() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto addr = loopback(0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
        return 0;
    socklen_t len = sizeof(addr);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

std::string admin_http_config(std::uint16_t port) {
    return fmt::format("HTTP:\n  enabled: true\n  address: 127.0.0.1\n  port: {}\n", port);
}

std::string url_encode(const std::string& text) {
    std::string encoded;
    // Unsigned, because std::isalnum is undefined for negative values; byte 0xC3 becomes %C3 and a
    // space %20.
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
            encoded.push_back(static_cast<char>(c));
        else
            encoded += fmt::format("%{:02X}", c);
    }
    return encoded;
}

}  // namespace tarko::e2e
