#include "enet/client.hpp"

namespace tarko::enet {
namespace {

// Eight full datagrams hold fewer unreliable commands than a channel's
// 256-slot receive window: delivering after every eight keeps a backlog that
// piled up in the socket from overflowing the window.
constexpr std::size_t kDatagramsPerDelivery = 8;

}  // namespace

EnetClient::EnetClient(const EnetPeerConfig& config, EnetClock& clock)
    : peer_(std::make_shared<EnetPeer>(config, clock)) {}

bool EnetClient::connect(const EnetEndpoint& server) {
    return socket_->connect(server) && peer_->connect(socket_);
}

std::size_t EnetClient::receive() {
    std::size_t count = 0;
    for (;;) {
        EnetEndpoint from;
        const auto got = socket_->receive_from(buffer_, from);
        if (got.kind == ReceiveResult::Kind::Drained) {
            peer_->deliver_waiting();
            return count;
        }
        if (got.kind == ReceiveResult::Kind::Discarded)
            continue;
        ++count;
        if (count % kDatagramsPerDelivery == 0)
            peer_->deliver_waiting();
        try {
            parse_datagram({buffer_.data(), got.size}, parsed_);
        } catch (const CRCError&) {
            peer_->count_crc_failure();
            continue;
        } catch (const ProtocolError&) {
            continue;
        }
        peer_->on_datagram(parsed_.header, parsed_.commands, got.size);
    }
}

}  // namespace tarko::enet
