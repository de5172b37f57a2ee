/*
 * Launches a private redis-server as a child process and speaks just enough of the Redis protocol
 * to publish to it. The port is fixed at construction, and start() returns true once the child
 * prints its ready line, so publish() belongs between a successful start() and stop(). publish()
 * shares nothing with the child but the port number.
 */
#include "redis_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "http_client.hpp"

namespace tarko::e2e {

RedisProcess::RedisProcess() : port_(free_tcp_port()) {}

bool RedisProcess::available() {
    return ::access(TARKO_REDIS_SERVER, X_OK) == 0;
}

bool RedisProcess::start() {
    // Call stop() before starting again: the new child is launched before the assignment destroys
    // the old one, and both would want port_.
    process_ = std::make_unique<ServerProcess>(
        std::nullopt,
        std::vector<std::string>{"--save", "", "--appendonly", "no", "--port",
                                 std::to_string(port_), "--bind", "127.0.0.1"},
        ServerProcess::Prepare{}, std::string(TARKO_REDIS_SERVER));
    return process_->wait_for_line("Ready to accept connections").has_value();
}

void RedisProcess::stop() {
    if (process_)
        process_->stop();
    process_.reset();
}

std::string RedisProcess::address() const {
    return fmt::format("127.0.0.1:{}", port_);
}

std::optional<long> RedisProcess::publish(const std::string& channel,
                                          std::span<const std::uint8_t> payload) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return std::nullopt;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<long> result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // An array of three length-prefixed strings: channel "news" with a 3-byte payload sends
        // *3, $7 PUBLISH, $4 news, $3 and the raw bytes. The lengths let the payload contain zeros
        // or line breaks.
        std::string command = fmt::format("*3\r\n$7\r\nPUBLISH\r\n${}\r\n{}\r\n${}\r\n",
                                          channel.size(), channel, payload.size());
        command.append(reinterpret_cast<const char*>(payload.data()), payload.size());
        command += "\r\n";
        if (::send(fd, command.data(), command.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(command.size())) {
            pollfd ready{fd, POLLIN, 0};
            char reply[64] = {};
            // An integer reply such as ":2" yields 2; an error reply starts with '-' and leaves
            // the result empty. The byte held back keeps the text terminated for strtol.
            if (::poll(&ready, 1, 5000) == 1 && ::recv(fd, reply, sizeof reply - 1, 0) > 1 &&
                reply[0] == ':')
                result = std::strtol(reply + 1, nullptr, 10);
        }
    }
    ::close(fd);
    return result;
}

}  // namespace tarko::e2e
