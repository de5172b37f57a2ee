#pragma once
// Settings and small value types of a transport connection.

#include <cstdint>

#include "enet/delivery.hpp"

namespace tarko::enet {

struct EnetPeerConfig {
    std::uint16_t mtu = 1200;
    std::uint8_t channel_count = 2;
    std::uint8_t use_crc = 0;
    std::uint32_t time_base = 0;  // 0: the steady clock when the peer is created
    std::uint32_t ping_interval = 1000;
    std::uint32_t disconnect_timeout = 10000;
    std::uint8_t max_send_attempts = 7;
    std::uint8_t backoff_after = 0;
    std::int32_t unreliable_backlog_limit = 0;  // 0 or less: no limit
    std::uint64_t size_limit = 512000;
    std::uint32_t command_rate_limit = 1500;
    std::uint8_t deliveries_per_service = 16;
    // Most bytes of memory the commands queued for sending may take; a
    // connection that needs more does not keep up and is cut. 0: no limit.
    std::uint64_t send_queue_limit = 0;
    // Longest time the send queue may stay non-empty before the connection
    // is cut as too far behind. 0: no limit.
    std::uint32_t send_backlog_limit_ms = 0;
};

// The MTU range a connection may use: at most what the datagram buffer holds,
// at least enough for a fragment command with a useful payload.
inline constexpr std::uint16_t kMinMtu = 176;
inline constexpr std::uint16_t kMaxMtu = 1200;

enum class EnetConnectionState : std::uint8_t {
    Disconnected = 0,
    Connecting = 1,
    Connected = 2,
    Disconnecting = 3,
    Stale = 4,
};

enum class LogLevel : std::uint8_t {
    Warning = 0,
    Error = 1,
};

}  // namespace tarko::enet
