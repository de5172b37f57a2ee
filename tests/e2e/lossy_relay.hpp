#pragma once
// A bad network between the end-to-end clients and the real server, for a
// machine without netem: a UDP relay on loopback that loses, duplicates,
// delays and reorders datagrams, and can cut one client's path entirely.
//
// Each relayed server port gets a front port; the server announces the front
// ports as its external addresses, so a client that follows the server's
// directions stays behind the relay for its whole journey. Each client gets
// its own upstream socket, so the server sees one address per client, as it
// would across the internet. The relay runs on a thread of its own (the
// clients' waits do not service it); settings change through atomics.
//
// Losses are drawn independently for every datagram, with one exception: a
// reliable command, counting the datagrams that carry it and those that carry
// its acknowledgement, is lost at most `kMostLossesPerCommand` times (a
// fair-lossy link). Without that, a young connection, whose retransmission
// time-out starts at about 400 ms, fits four sends into the transport's 5 s
// deadline, so at 10 % loss each way one command in about 800 never got
// through and the connection was given up: correct behaviour of the transport,
// but a test about ordering and duplicates would fail on it every few runs.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace tarko::e2e {

struct PathImpairment {
    double loss = 0;                             // share of datagrams dropped, each direction
    double duplicate = 0;                        // share sent twice
    double reorder = 0;                          // share held back behind later datagrams
    std::chrono::milliseconds jitter{0};         // extra delay, uniform in [0, jitter]
    std::chrono::milliseconds reorder_hold{30};  // extra delay of a held-back datagram
};

class LossyRelay {
public:
    // Front ports in the same order as `server_ports` (all on 127.0.0.1).
    // `seed` decides every loss, copy, delay and hold-back in the order the
    // datagrams come (the timing of a real network still varies).
    LossyRelay(const std::vector<std::uint16_t>& front_ports,
               const std::vector<std::uint16_t>& server_ports, PathImpairment impairment,
               std::uint32_t seed);
    ~LossyRelay();
    LossyRelay(const LossyRelay&) = delete;
    LossyRelay& operator=(const LossyRelay&) = delete;

    bool ready() const { return ready_; }

    // Drops every datagram from and to the client at this local port (both
    // directions) until healed. At most kSilencedPaths at once.
    void silence(std::uint16_t client_port);
    void heal(std::uint16_t client_port);

    struct Counts {
        std::uint64_t forwarded = 0;
        std::uint64_t dropped = 0;
        std::uint64_t duplicated = 0;
        std::uint64_t held_back = 0;
    };
    Counts counts() const;

    static constexpr std::size_t kSilencedPaths = 8;
    static constexpr int kMostLossesPerCommand = 2;

private:
    void run(PathImpairment impairment, std::uint32_t seed);
    bool silenced(std::uint16_t client_port) const;

    struct Front {
        int fd = -1;
        std::uint16_t server_port = 0;
    };
    std::vector<Front> fronts_;
    std::array<std::atomic<std::uint16_t>, kSilencedPaths> silenced_{};
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> forwarded_{0};
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> duplicated_{0};
    std::atomic<std::uint64_t> held_back_{0};
    bool ready_ = false;
    std::thread thread_;
};

}  // namespace tarko::e2e
