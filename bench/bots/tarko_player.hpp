#pragma once
// A player on the client library's road client: GpBinaryV18 or V16,
// encrypting or not, from a name server through the master server into its
// room (or straight to a game server that admits unsolicited clients), where
// it raises stamped events. In the room, the bots' own events are counted
// straight from the delivered bytes through the client's tap; the road
// client reads everything else.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "bench/bots/bot_player.hpp"

namespace tarko::bots {

class TarkoPlayer final : public BotPlayer {
public:
    TarkoPlayer(PlayerContext& context, RoomPlan& room_plan, std::uint32_t slot, std::uint32_t id,
                std::uint32_t room, bool creator, bool v16, bool encrypt);
    ~TarkoPlayer() override;

    void start(std::uint64_t now) override;
    void on_readable(std::uint64_t now) override;
    void tick(std::uint64_t now) override;
    void raise(std::uint64_t now) override;
    void leave() override;
    void stop() override;

private:
    // Services the client (reading its socket only when it is readable),
    // then acts on its events.
    void pump(std::uint64_t now, bool readable);
    void on_event(const client::ClientEvent& event, std::uint64_t now);
    // Joins the room of the plan (the creator opens it).
    void join();
    // Keeps the worker's epoll set on the client's current socket.
    void watch_socket();
    void take_counts();
    void prepare_raise();
    void end_client();
    std::uint32_t receivers() const;

    RoomPlan& room_plan_;
    bool v16_;
    bool encrypt_;
    bool rejoining_ = false;  // traveling again after leaving (churn)
    std::unique_ptr<client::Client> client_;
    std::uint64_t watched_serial_ = 0;
    std::uint64_t counted_datagrams_ = 0;
    std::uint64_t counted_warnings_ = 0;
    std::uint64_t retry_at_ = 0;  // a join to ask again then; 0 none
    int retries_ = 0;
    // The encoded raise request with the stamp at `stamp_offset_`, patched
    // in place for every event of an unencrypted player.
    std::vector<std::uint8_t> raise_bytes_;
    std::size_t stamp_offset_ = 0;
    ser::Bytes raise_data_;  // encrypting players raise this anew each time
};

}  // namespace tarko::bots
