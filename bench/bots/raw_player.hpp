#pragma once
// A player of the raw baseline: one connected UDP socket to the relay, a
// join that is repeated until answered, and stamped event datagrams of the
// same content size as the Tarko player's events.

#include <array>
#include <cstdint>
#include <vector>

#include "bench/bots/bot_player.hpp"

namespace tarko::bots {

class RawPlayer final : public BotPlayer {
public:
    RawPlayer(PlayerContext& context, std::uint16_t relay_port, std::uint32_t room_members,
              std::uint32_t slot, std::uint32_t id, std::uint32_t room, std::uint32_t global_room);
    ~RawPlayer() override;

    void start(std::uint64_t now) override;
    void on_readable(std::uint64_t now) override;
    void tick(std::uint64_t now) override;
    void raise(std::uint64_t now) override;
    void leave() override;
    void stop() override;

private:
    void send_join();
    void close_socket();

    std::uint16_t relay_port_;
    std::uint32_t room_members_;
    std::uint32_t global_room_;
    int fd_ = -1;
    std::uint64_t next_join_ = 0;
    std::uint64_t deadline_ = 0;
    std::vector<std::uint8_t> event_;
};

}  // namespace tarko::bots
