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
#include <unordered_map>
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
    void drop() override;
    void stop() override;
    void owe_from(std::uint32_t sender, std::uint32_t from) override;
    void owe_to(std::uint32_t sender, std::uint32_t to) override;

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
    bool numbered() const { return context_.options.rejoin_seconds > 0; }
    // One of the bots' events arrived, by the tap or as a road event.
    void on_bot_event(std::uint32_t sender, std::uint32_t sequence, std::uint64_t raised_ns,
                      std::uint64_t now);
    // What the others heard of actor `actor`: gone for now, or back.
    void on_seat_news(std::int32_t actor, bool back);

    RoomPlan& room_plan_;
    bool v16_;
    bool encrypt_;
    bool rejoining_ = false;  // traveling again after leaving (churn)
    bool away_ = false;       // dropped (--rejoin): the next journey rejoins the seat
    std::int32_t actor_ = 0;
    std::uint32_t next_sequence_ = 1;
    // Owed to this player by a sender: its events numbered from..to.
    struct Owed {
        std::uint32_t from = 0;
        std::uint32_t to = ~0U;
    };
    std::unordered_map<std::uint32_t, Owed> owed_;
    std::unordered_map<std::uint32_t, std::uint32_t> last_seen_;  // sender -> number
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
