/*
 * Plays one client of the raw relay over a UDP socket of its own. Starting sends a join, ticks
 * repeat it until the relay answers or patience runs out, and only then do raised and received
 * events count. The event datagram is built once, and each raise rewrites just its stamp, so
 * sending allocates nothing here.
 */
#include "bench/bots/raw_player.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "bench/bots/event_stamp.hpp"
#include "bench/bots/raw_relay.hpp"

namespace tarko::bots {
namespace {

// A UDP join or its answer can get lost, so it is sent again every 0.1 s, for at most 10 s.
constexpr std::uint64_t kJoinRepeat = 100'000'000ULL;
constexpr std::uint64_t kJoinPatience = 10'000'000'000ULL;
// The same buffers the transport's client sockets ask for.
constexpr int kSocketBuffer = 8 << 20;

}  // namespace

RawPlayer::RawPlayer(PlayerContext& context, std::uint16_t relay_port, std::uint32_t room_members,
                     std::uint32_t slot, std::uint32_t id, std::uint32_t room,
                     std::uint32_t global_room)
    : BotPlayer(context, slot, id, room, false),
      relay_port_(relay_port),
      room_members_(room_members),
      global_room_(global_room) {
    // Byte 0 is the kind, byte 1 the receiver group, bytes 2 to 5 the room and 6 to 9 the sender,
    // with the content after the header. The integers are in machine byte order, which suits a
    // relay on the same host.
    event_.assign(kRawEventHeader + context.options.payload, 0x2E);
    event_[0] = kRawEvent;
    event_[1] = static_cast<std::uint8_t>(context.options.receivers);
    std::memcpy(event_.data() + 2, &global_room_, 4);
    std::memcpy(event_.data() + 6, &id_, 4);
}

RawPlayer::~RawPlayer() {
    close_socket();
}

// May be called repeatedly: the -1 keeps stop() followed by the destructor from closing a
// descriptor twice, and makes on_readable and tick return early.
void RawPlayer::close_socket() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void RawPlayer::start(std::uint64_t now) {
    state_ = State::Traveling;
    journey_start_ns_ = now;
    deadline_ = now + kJoinPatience;
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        journey_failed("cannot open a socket to the relay");
        return;
    }
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay.sin_port = htons(relay_port_);
    // Connecting a UDP socket sends nothing; it fixes the peer, so send needs no address and
    // datagrams from other sources are not delivered.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&relay), sizeof(relay)) != 0) {
        close_socket();
        journey_failed("cannot reach the relay");
        return;
    }
    context_.watch(fd_, slot_);
    send_join();
    next_join_ = now + kJoinRepeat;
}

void RawPlayer::send_join() {
    std::uint8_t join[9] = {kRawJoin};
    std::memcpy(join + 1, &global_room_, 4);
    std::memcpy(join + 5, &id_, 4);
    ::send(fd_, join, sizeof(join), MSG_NOSIGNAL);
}

void RawPlayer::on_readable(std::uint64_t now) {
    if (fd_ < 0)
        return;
    context_.stats.datagrams_in += context_.receive_batch.drain(
        fd_,
        [&](std::span<const std::uint8_t> bytes) {
            // The state test ignores late answers to repeated joins once the player is in the
            // room.
            if (bytes.size() == 1 && bytes[0] == kRawJoined && state_ == State::Traveling) {
                arrived(now);
            } else if (bytes.size() >= kRawEventHeader + kStampSize && bytes[0] == kRawEvent &&
                       state_ == State::InRoom) {
                // The span is exactly one stamp long, so only its first position is tried. The
                // clock is read anew for each event, so time spent waiting in the batch counts as
                // latency.
                if (const auto stamp = find_stamp(bytes.subspan(kRawEventHeader, kStampSize)))
                    record_delivery(stamp->raised_ns, monotonic_ns());
            }
        },
        [] {});
}

void RawPlayer::tick(std::uint64_t now) {
    if (state_ != State::Traveling || fd_ < 0)
        return;
    if (now > deadline_) {
        close_socket();
        journey_failed("the relay did not answer the join");
        return;
    }
    if (now >= next_join_) {
        send_join();
        next_join_ = now + kJoinRepeat;
    }
}

void RawPlayer::raise(std::uint64_t) {
    if (state_ != State::InRoom)
        return;
    // Read right before the send, not taken from the caller, so the latency leaves out any delay
    // before this call.
    const std::uint64_t raised = monotonic_ns();
    write_stamp(std::span(event_).subspan(kRawEventHeader), Stamp{raised, id_});
    // A send that fails, for example on a full buffer, is not recorded, so it cannot show up later
    // as loss.
    if (::send(fd_, event_.data(), event_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(event_.size()))
        return;
    // Deliveries to expect from this event: in a room of 16, All gives 16, Others 15 and
    // MasterClient 1.
    std::uint32_t receivers = room_members_;
    if (context_.options.receivers == Receivers::Others)
        receivers = room_members_ - 1;
    else if (context_.options.receivers == Receivers::MasterClient)
        receivers = 1;
    record_raise(raised, receivers);
}

void RawPlayer::leave() {
    // The relay keeps no state worth leaving: the baseline has no churn.
}

void RawPlayer::stop() {
    close_socket();
}

}  // namespace tarko::bots
