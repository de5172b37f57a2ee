#pragma once
// The per-client protocol object: message and value coding plus the key
// exchange. Every Peer owns one exclusively; each owns its own encryption
// context, so no two objects share key material.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "ser/encryption_context.hpp"
#include "ser/message.hpp"
#include "ser/result.hpp"
#include "ser/value.hpp"
#include "ser/value_reader.hpp"

namespace tarko::ser {

// Return codes of the server's answer to a key exchange.
namespace key_exchange_code {
inline constexpr std::int16_t kOk = 0;
inline constexpr std::int16_t kUnsupportedOperation = 1;
inline constexpr std::int16_t kMissingPublicValue = 2;
inline constexpr std::int16_t kDerivationFailed = 3;
// The server's own side failed (its public value), or it refused to run
// the exchange now.
inline constexpr std::int16_t kServerSideFailed = 4;
}  // namespace key_exchange_code

class IProtocol {
public:
    IProtocol() = default;
    IProtocol(const IProtocol&) = delete;
    IProtocol& operator=(const IProtocol&) = delete;
    virtual ~IProtocol() = default;

    // Numbers the protocol classes for per-protocol caches: GpBinaryV18 0,
    // GpBinaryV16 1, IPC 2.
    virtual std::uint8_t protocol_index() const = 0;

    // A complete packet; encrypted when the envelope asks for it.
    Result<Bytes> encode_message(const MessageEnvelope& envelope) const;
    // Appends the packet to `out` (which may be reused across messages). On an
    // error `out` holds partial bytes.
    virtual Status encode_message_to(Bytes& out, const MessageEnvelope& envelope) const = 0;
    // One packet; `encrypted` tells whether it arrived encrypted.
    virtual Result<MessageEnvelope> decode_message(std::span<const std::uint8_t> packet) const = 0;
    // Appends one self-described value; on error `out` holds partial bytes.
    virtual Status encode_value(Bytes& out, const Value& value, std::size_t depth) const = 0;
    virtual Result<Value> decode_value(ValueReader& reader, std::size_t depth) const = 0;

    // Client side: the encoded, unencrypted internal operation request 0
    // carrying our public value as parameter 1.
    virtual Result<Bytes> begin_key_exchange();
    // Client side: checks the server's answer and derives the key from it.
    virtual Status finish_key_exchange(const InternalOperationResponse& response);
    // Server side: answers a client's request; problems become the return
    // codes of key_exchange_code with a debug message, so for GpBinary this
    // never fails.
    virtual Result<OperationResponseMessage> answer_key_exchange(
        const InternalOperationRequest& request);

    // The payload as it goes on the wire: a copy when `encrypted` is false,
    // else its encryption. Init and InitResponse are never encrypted.
    Result<Bytes> encrypt_payload(MessageKind kind, bool encrypted,
                                  std::span<const std::uint8_t> payload) const;
    // The payload as sent: a copy when `encrypted` is false, else decrypted.
    Result<Bytes> decrypt_payload(MessageKind kind, bool encrypted,
                                  std::span<const std::uint8_t> payload) const;

    // Replaces the payload that starts at `payload_at` with its encryption.
    Status seal_in_place(Bytes& out, std::size_t payload_at, MessageKind kind) const;

    EncryptionContext& encryption() noexcept { return encryption_; }
    const EncryptionContext& encryption() const noexcept { return encryption_; }

private:
    EncryptionContext encryption_;
};

// A new protocol object for the Init's protocol version, or null when no
// protocol speaks that version.
std::unique_ptr<IProtocol> make_protocol(std::uint8_t major, std::uint8_t minor);

}  // namespace tarko::ser
