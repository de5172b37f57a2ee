#pragma once
// Protocol 1.8, the default client encoding: a two-byte header (magic 0xF3,
// kind with the encryption flag in bit 7) and the kind's payload with values
// in the GpBinaryV18 value codec.

#include "ser/protocol.hpp"

namespace tarko::ser {

class GpBinaryV18 final : public IProtocol {
public:
    static constexpr std::uint8_t kMagic = 0xF3;

    std::uint8_t protocol_index() const override { return 0; }

    Status encode_message_to(Bytes& out, const MessageEnvelope& envelope) const override;
    Result<MessageEnvelope> decode_message(std::span<const std::uint8_t> packet) const override;
    Status encode_value(Bytes& out, const Value& value, std::size_t depth) const override;
    Result<Value> decode_value(ValueReader& reader, std::size_t depth) const override;
};

}  // namespace tarko::ser
