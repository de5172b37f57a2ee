#pragma once
// The encoding of the parent/child channel. Both ends are this program, so
// the format is simple and lossless: magic 0xF5, the kind, the encrypted flag
// (carried, never acted on), then the record field by field with every Value
// as its alternative index and a little-endian payload.

#include "ser/protocol.hpp"

namespace tarko::ser {

class IPCBinaryProtocol final : public IProtocol {
public:
    static constexpr std::uint8_t kMagic = 0xF5;

    std::uint8_t protocol_index() const override { return 2; }

    // Bytes after a complete body are ignored.
    Status encode_message_to(Bytes& out, const MessageEnvelope& envelope) const override;
    Result<MessageEnvelope> decode_message(std::span<const std::uint8_t> packet) const override;
    Status encode_value(Bytes& out, const Value& value, std::size_t depth) const override;
    Result<Value> decode_value(ValueReader& reader, std::size_t depth) const override;

    // The channel is local: all three fail with Unsupported.
    Result<Bytes> begin_key_exchange() override;
    Status finish_key_exchange(const InternalOperationResponse& response) override;
    Result<OperationResponseMessage> answer_key_exchange(
        const InternalOperationRequest& request) override;
};

// The one instance of the process, shared by every user of the IPC channel.
// Its codecs read no mutable state.
IPCBinaryProtocol& ipc_binary_protocol();

}  // namespace tarko::ser
