#pragma once
// The physical baseline: a raw UDP room relay and its players. The relay
// receives a datagram and sends it to the other members of the sender's
// room; nothing is acknowledged, ordered, packed or retransmitted. What it
// carries on this machine is what any server could carry at all, so every
// Tarko figure is reported beside it.
//
// Datagrams: a join is 'J', room (u32), player (u32), answered with 'A';
// an event is 'E', receiver group (u8), room (u32), player (u32), then the
// stamped content.

#include <sys/types.h>

#include <cstdint>

namespace tarko::bots {

inline constexpr std::uint8_t kRawJoin = 'J';
inline constexpr std::uint8_t kRawJoined = 'A';
inline constexpr std::uint8_t kRawEvent = 'E';
inline constexpr std::size_t kRawEventHeader = 10;

struct RelayProcess {
    pid_t pid = -1;
    std::uint16_t port = 0;
    int lifeline_fd = -1;  // closing it ends the relay
};

// Forks the relay on a free loopback port (pid -1 on failure). It runs
// until stop_relay, or until this process ends.
RelayProcess start_relay();
void stop_relay(RelayProcess& relay);

}  // namespace tarko::bots
