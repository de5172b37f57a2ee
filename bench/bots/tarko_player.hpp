#pragma once
// A player on the project's own client side: the transport's connecting
// peer and a protocol object (GpBinaryV18 or V16, encrypting or not). It
// travels name server -> master server -> game server (or straight to a
// game server that admits unsolicited clients), enters its room and raises
// stamped events. In the room, events are counted straight from the
// delivered bytes; only the journey's messages are decoded.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "enet/client.hpp"
#include "ser/message.hpp"
#include "ser/protocol.hpp"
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
    enum class Hop : std::uint8_t { Name, Master, Game };
    enum class Stage : std::uint8_t { Connecting, Init, KeyExchange, Authenticate, Enter, InRoom };

    void begin_hop(Hop hop, const enet::EnetEndpoint& to, std::uint64_t now);
    // Runs the transport, then acts on what the journey received: the
    // transport's callbacks only collect, since acting may replace it.
    void pump(std::uint64_t now, bool receive);
    // Hands what waits on the socket to the transport; how many datagrams.
    std::size_t receive_datagrams();
    void take(const enet::EnetCommand& command);
    void advance(const ser::MessageEnvelope& message, std::uint64_t now);
    void on_response(const ser::OperationResponseMessage& response, std::uint64_t now);
    bool send(const ser::MessageEnvelope& message);
    bool send_request(std::uint8_t code, ser::ParameterMap parameters);
    void authenticate();
    // ClientAuthenticationType, its parameters and data, with --auth-type.
    void add_provider_parameters(ser::ParameterMap& parameters) const;
    void enter();
    void retry_hop_later(std::uint64_t now);
    void prepare_raise();
    void close_transport();
    std::uint32_t receivers() const;

    RoomPlan& room_plan_;
    bool v16_;
    bool encrypt_;
    Hop hop_ = Hop::Name;
    Stage stage_ = Stage::Connecting;
    enet::EnetEndpoint hop_address_;
    std::uint64_t stage_deadline_ = 0;
    std::uint64_t retry_at_ = 0;  // a hop or request to repeat then; 0 none
    int retries_ = 0;
    bool rejoining_ = false;  // traveling again after leaving (churn)
    std::unique_ptr<enet::EnetClient> transport_;
    std::unique_ptr<ser::IProtocol> protocol_;
    std::vector<ser::MessageEnvelope> inbox_;
    enet::ParsedDatagram parsed_;
    std::string token_;
    std::string game_id_;
    std::uint8_t enter_code_ = 0;
    std::int32_t actors_ = 0;
    bool actors_known_ = false;
    // The encoded raise request with the stamp at `stamp_offset_`, patched
    // in place for every event of an unencrypted player.
    std::vector<std::uint8_t> raise_bytes_;
    std::size_t stamp_offset_ = 0;
    ser::OperationRequestMessage raise_request_;  // encrypting players encode this anew
};

}  // namespace tarko::bots
