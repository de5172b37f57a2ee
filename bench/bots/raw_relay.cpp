/*
 * Runs a UDP relay in a forked child that learns room members from join datagrams and copies
 * events to them. The socket is bound before the fork, so start_relay can report the port at once,
 * and datagrams that arrive before the child polls wait in the socket. The child also polls the
 * read end of a pipe whose write end the parent holds; once that end closes, the child exits.
 * stop_relay therefore closes the pipe first and waits afterwards, as the other order would block.
 */
#include "bench/bots/raw_relay.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace tarko::bots {
namespace {

constexpr int kBatch = 64;
constexpr int kSocketBuffer = 8 << 20;
constexpr std::size_t kDatagram = 1500;

struct Member {
    std::uint32_t player;
    sockaddr_in address;
};

// One wake: read a batch, queue every copy it causes, send them with one
// call per 1024 copies. Buffers are sized once; the loop never allocates
// after the rooms have filled.
[[noreturn]] void relay_loop(int fd, int parent_fd) {
    std::unordered_map<std::uint32_t, std::vector<Member>> rooms;
    std::array<std::array<std::uint8_t, kDatagram>, kBatch> buffers{};
    std::array<sockaddr_in, kBatch> from{};
    std::array<iovec, kBatch> in_iov{};
    std::array<mmsghdr, kBatch> in{};
    // Room for 64 * 256 = 16384 copies per batch. The vectors keep this size, so the iovec
    // pointers stored in the headers stay valid.
    std::vector<mmsghdr> out(kBatch * 256);
    std::vector<iovec> out_iov(out.size());
    std::array<std::uint8_t, 1> joined{kRawJoined};
    pollfd fds[2] = {{fd, POLLIN, 0}, {parent_fd, POLLIN, 0}};
    for (;;) {
        ::poll(fds, 2, -1);
        // A closed pipe is reported as POLLHUP even though only POLLIN was requested, so any event
        // counts. _exit skips the exit handlers and stdio buffers inherited from the parent.
        if (fds[1].revents != 0)
            ::_exit(0);
        for (;;) {
            for (int i = 0; i < kBatch; ++i) {
                in_iov[i] = {buffers[i].data(), kDatagram};
                // The kernel writes lengths and flags back into these headers, so they are rebuilt
                // before each receive.
                in[i] = {};
                in[i].msg_hdr.msg_iov = &in_iov[i];
                in[i].msg_hdr.msg_iovlen = 1;
                in[i].msg_hdr.msg_name = &from[i];
                in[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            }
            const int got = ::recvmmsg(fd, in.data(), kBatch, MSG_DONTWAIT, nullptr);
            if (got <= 0)
                break;
            std::size_t copies = 0;
            for (int i = 0; i < got; ++i) {
                const auto* bytes = buffers[i].data();
                const std::size_t size = in[i].msg_len;
                // The shortest valid message is a join: 1 + 4 + 4 = 9 bytes. Events need 10 and
                // are checked again below.
                if (size < 9)
                    continue;
                std::uint32_t room = 0;
                std::uint32_t player = 0;
                if (bytes[0] == kRawJoin) {
                    std::memcpy(&room, bytes + 1, 4);
                    std::memcpy(&player, bytes + 5, 4);
                    auto& members = rooms[room];
                    bool known = false;
                    // Joins repeat until answered, so a known player is not added twice, but is
                    // answered again in case the first reply was lost.
                    for (const auto& m : members)
                        known = known || m.player == player;
                    if (!known)
                        members.push_back(Member{player, from[i]});
                    ::sendto(fd, joined.data(), joined.size(), 0,
                             reinterpret_cast<const sockaddr*>(&from[i]), sizeof(sockaddr_in));
                    continue;
                }
                if (bytes[0] != kRawEvent || size < kRawEventHeader)
                    continue;
                const std::uint8_t group = bytes[1];
                std::memcpy(&room, bytes + 2, 4);
                std::memcpy(&player, bytes + 6, 4);
                const auto found = rooms.find(room);
                if (found == rooms.end())
                    continue;
                for (auto& m : found->second) {
                    // With four members including the sender, group 0 makes three copies, group 2
                    // one, and other values four.
                    if (group == 0 && m.player == player)
                        continue;
                    if (copies == out.size())
                        break;
                    out_iov[copies] = {buffers[i].data(), size};
                    out[copies] = {};
                    out[copies].msg_hdr.msg_iov = &out_iov[copies];
                    out[copies].msg_hdr.msg_iovlen = 1;
                    out[copies].msg_hdr.msg_name = &m.address;
                    out[copies].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                    ++copies;
                    if (group == 2)
                        break;  // the room's first member stands for its master client
                }
            }
            for (std::size_t sent = 0; sent < copies;) {
                // The kernel takes at most 1024 messages per call: 2500 copies go out as 1024,
                // 1024 and 452 if none is refused.
                const auto n = static_cast<unsigned>(std::min<std::size_t>(copies - sent, 1024));
                const int done = ::sendmmsg(fd, out.data() + sent, n, 0);
                if (done <= 0) {
                    ++sent;  // a copy the kernel refused is lost, as UDP would lose it
                    continue;
                }
                sent += static_cast<std::size_t>(done);
            }
        }
    }
}

}  // namespace

RelayProcess start_relay() {
    RelayProcess relay;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return relay;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    // The port stays zero, so bind picks a free one and getsockname reads it back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return relay;
    }
    int lifeline[2];
    if (::pipe(lifeline) != 0) {
        ::close(fd);
        return relay;
    }
    // The child must close its own copy of the write end, or the pipe would never report the
    // parent's close.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::close(lifeline[1]);
        relay_loop(fd, lifeline[0]);
    }
    ::close(fd);
    ::close(lifeline[0]);
    if (pid < 0) {
        ::close(lifeline[1]);
        return relay;
    }
    relay.pid = pid;
    relay.port = ntohs(address.sin_port);
    relay.lifeline_fd = lifeline[1];
    return relay;
}

// Resetting both fields makes a second call, or one after a failed start, do nothing.
void stop_relay(RelayProcess& relay) {
    if (relay.lifeline_fd >= 0)
        ::close(relay.lifeline_fd);
    relay.lifeline_fd = -1;
    if (relay.pid > 0) {
        int status = 0;
        ::waitpid(relay.pid, &status, 0);
    }
    relay.pid = -1;
}

}  // namespace tarko::bots
