#include "lossy_relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <tuple>
#include <vector>

#include "enet/command.hpp"
#include "enet/datagram.hpp"

namespace tarko::e2e {
namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Port 0 lets the kernel choose, as the upstream sockets do. The socket must be non-blocking
// because run reads until recvfrom fails. Returns -1 on failure, with nothing left open.
int udp_socket_bound(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One client behind one front port: the socket that speaks for it to the
// server.
struct Path {
    // Index into fronts_, which gives both the socket for replies and the server's port.
    std::size_t front = 0;
    sockaddr_in client{};
    int upstream = -1;
};

// A datagram on its way: sent from `fd` to `to` once `due`.
struct InFlight {
    // Borrowed from a front or a path, never closed through this struct. Both stay open until the
    // forwarding loop has ended.
    int fd = -1;
    sockaddr_in to{};
    std::vector<std::uint8_t> bytes;
    // The client's port in both directions, so that silencing it cuts requests and replies alike.
    std::uint16_t client_port = 0;
};

// One reliable command of one client's path, in the direction it travels.
using CommandKey =
    std::tuple<std::uint16_t /*client port*/, bool /*to the server*/, std::uint8_t /*channel*/,
               bool /*unsequenced*/, std::uint32_t /*reliable sequence number*/>;

// The reliable commands a datagram carries and those it acknowledges; empty
// for anything that does not parse.
std::vector<CommandKey> commands_concerned(std::span<const std::uint8_t> bytes,
                                           std::uint16_t client_port, bool to_server) {
    std::vector<CommandKey> keys;
    enet::ParsedDatagram parsed;
    try {
        enet::parse_datagram(bytes, parsed);
    } catch (const enet::ProtocolError&) {
        return keys;
    }
    for (const auto& command : parsed.commands) {
        const auto& header = command.header;
        if (header.is(enet::EnetCommandType::Ack) ||
            header.is(enet::EnetCommandType::AckUnsequenced)) {
            keys.emplace_back(client_port, !to_server, header.channel,
                              header.is(enet::EnetCommandType::AckUnsequenced),
                              header.ack_reliable_seq);
        } else if ((header.flags & enet::kCommandFlagReliable) != 0) {
            keys.emplace_back(client_port, to_server, header.channel, (header.flags & enet::kCommandFlagUnsequenced) != 0,
                              header.reliable_seq);
        }
    }
    return keys;
}

}  // namespace

LossyRelay::LossyRelay(const std::vector<std::uint16_t>& front_ports,
                       const std::vector<std::uint16_t>& server_ports, PathImpairment impairment,
                       std::uint32_t seed) {
    for (auto& slot : silenced_)
        slot.store(0);
    for (std::size_t i = 0; i < front_ports.size() && i < server_ports.size(); ++i) {
        const int fd = udp_socket_bound(front_ports[i]);
        if (fd < 0)
            return;
        fronts_.push_back(Front{fd, server_ports[i]});
    }
    ready_ = !fronts_.empty();
    thread_ = std::thread([this, impairment, seed] { run(impairment, seed); });
}

// The thread is joined before the fronts are closed, since it may still be polling or sending on
// them. The poll wait of at most 5 ms keeps the join short.
LossyRelay::~LossyRelay() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
    for (const auto& front : fronts_)
        ::close(front.fd);
}

// A slot holding 0 is free. The exchange claims one atomically, and with no slot free the call
// changes nothing.
void LossyRelay::silence(std::uint16_t client_port) {
    for (auto& slot : silenced_) {
        std::uint16_t empty = 0;
        if (slot.load() == client_port || slot.compare_exchange_strong(empty, client_port))
            return;
    }
}

void LossyRelay::heal(std::uint16_t client_port) {
    // Goes through all slots, since a port can occupy two: if slot 0 is free and slot 1 already
    // holds 5000, silence(5000) takes slot 0 as well.
    for (auto& slot : silenced_) {
        // Set anew for each slot, because a failed exchange overwrites it with the slot's current
        // value.
        std::uint16_t expected = client_port;
        slot.compare_exchange_strong(expected, 0);
    }
}

bool LossyRelay::silenced(std::uint16_t client_port) const {
    return std::any_of(silenced_.begin(), silenced_.end(),
                       [&](const auto& slot) { return slot.load() == client_port; });
}

// The counters are read one after another, so they may be slightly out of step while traffic
// flows. A datagram sent twice adds one to duplicated and up to two to forwarded.
LossyRelay::Counts LossyRelay::counts() const {
    return Counts{forwarded_.load(), dropped_.load(), duplicated_.load(), held_back_.load()};
}

void LossyRelay::run(PathImpairment impairment, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::uniform_int_distribution<long> jitter(0, impairment.jitter.count());

    std::vector<std::unique_ptr<Path>> paths;
    std::map<std::pair<std::size_t, std::uint64_t>, Path*> by_client;  // (front, addr:port)
    std::multimap<Clock::time_point, InFlight> in_flight;
    std::map<CommandKey, int> losses;
    std::array<std::uint8_t, 65536> buffer{};

    // Every datagram passes here on its way in either direction.
    const auto may_lose = [&](std::span<const std::uint8_t> bytes, std::uint16_t client_port,
                              bool to_server) {
        const auto keys = commands_concerned(bytes, client_port, to_server);
        for (const auto& key : keys) {
            if (losses[key] >= kMostLossesPerCommand)
                return false;
        }
        for (const auto& key : keys)
            ++losses[key];
        return true;
    };
    const auto pass = [&](int fd, const sockaddr_in& to, std::span<const std::uint8_t> bytes,
                          std::uint16_t client_port, bool to_server) {
        if (silenced(client_port) ||
            (chance(random) < impairment.loss && may_lose(bytes, client_port, to_server))) {
            ++dropped_;
            return;
        }
        const int copies = chance(random) < impairment.duplicate ? 2 : 1;
        if (copies == 2)
            ++duplicated_;
        for (int copy = 0; copy < copies; ++copy) {
            auto delay = std::chrono::milliseconds(jitter(random));
            if (chance(random) < impairment.reorder) {
                delay += impairment.reorder_hold;
                ++held_back_;
            }
            in_flight.emplace(Clock::now() + delay,
                              InFlight{fd, to, {bytes.begin(), bytes.end()}, client_port});
        }
    };

    while (!stop_.load()) {
        std::vector<pollfd> watched;
        std::vector<Path*> watched_paths;  // null for a front socket
        for (const auto& front : fronts_) {
            watched.push_back({front.fd, POLLIN, 0});
            watched_paths.push_back(nullptr);
        }
        for (const auto& path : paths) {
            watched.push_back({path->upstream, POLLIN, 0});
            watched_paths.push_back(path.get());
        }
        int wait_ms = 5;
        if (!in_flight.empty()) {
            const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(
                in_flight.begin()->first - Clock::now());
            wait_ms = static_cast<int>(std::clamp<long>(until.count(), 0, 5));
        }
        ::poll(watched.data(), watched.size(), wait_ms);

        for (std::size_t i = 0; i < watched.size(); ++i) {
            if ((watched[i].revents & POLLIN) == 0)
                continue;
            for (;;) {
                sockaddr_in from{};
                socklen_t from_size = sizeof from;
                const ssize_t got = ::recvfrom(watched[i].fd, buffer.data(), buffer.size(), 0,
                                               reinterpret_cast<sockaddr*>(&from), &from_size);
                if (got < 0)
                    break;
                const std::span<const std::uint8_t> bytes(buffer.data(),
                                                          static_cast<std::size_t>(got));
                if (Path* path = watched_paths[i]) {
                    // From the server, back to the client through its front.
                    pass(fronts_[path->front].fd, path->client, bytes, ntohs(path->client.sin_port),
                         false);
                    continue;
                }
                const std::uint64_t key_address =
                    (std::uint64_t{ntohl(from.sin_addr.s_addr)} << 16) | ntohs(from.sin_port);
                auto& known = by_client[{i, key_address}];
                if (known == nullptr) {
                    auto path = std::make_unique<Path>();
                    path->front = i;
                    path->client = from;
                    path->upstream = udp_socket_bound(0);
                    if (path->upstream < 0) {
                        by_client.erase({i, key_address});
                        continue;
                    }
                    known = path.get();
                    paths.push_back(std::move(path));
                }
                pass(known->upstream, loopback(fronts_[i].server_port), bytes, ntohs(from.sin_port),
                     true);
            }
        }

        const auto now = Clock::now();
        while (!in_flight.empty() && in_flight.begin()->first <= now) {
            const InFlight& datagram = in_flight.begin()->second;
            // A path cut while the datagram was under way loses it too.
            if (silenced(datagram.client_port)) {
                ++dropped_;
            } else {
                ::sendto(datagram.fd, datagram.bytes.data(), datagram.bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&datagram.to), sizeof datagram.to);
                ++forwarded_;
            }
            in_flight.erase(in_flight.begin());
        }
    }
    for (const auto& path : paths)
        ::close(path->upstream);
}

}  // namespace tarko::e2e
