#pragma once
// Protocol 1.6, the older client encoding: the same two header bytes and
// message kinds as protocol 1.8, values with ASCII type codes, big-endian
// whole-width numbers and u16 counts. Init, InitResponse and Disconnect
// messages always go out in clear.

#include "ser/protocol.hpp"

namespace tarko::ser {

class GpBinaryV16 final : public IProtocol {
public:
    static constexpr std::uint8_t kMagic = 0xF3;

    std::uint8_t protocol_index() const override { return 1; }

    Status encode_message_to(Bytes& out, const MessageEnvelope& envelope) const override;
    Result<MessageEnvelope> decode_message(std::span<const std::uint8_t> packet) const override;
    // Always with the type code.
    Status encode_value(Bytes& out, const Value& value, std::size_t depth) const override;
    Result<Value> decode_value(ValueReader& reader, std::size_t depth) const override;
};

}  // namespace tarko::ser
