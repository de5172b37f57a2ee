#include "enet/client.hpp"

namespace tarko::enet {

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
        if (got.kind == ReceiveResult::Kind::Drained)
            return count;
        if (got.kind == ReceiveResult::Kind::Discarded)
            continue;
        ++count;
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
