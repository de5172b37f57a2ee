/*
 * Wraps the 1.8 value codec into whole packets. Encoding appends the two header bytes, lets
 * put_message_body write the payload through V18Dialect, and seals that payload in place if the
 * envelope is encrypted. Decoding goes the other way: it checks the header, decrypts when the flag
 * is set, then has read_message_body read the payload through the same dialect. The dialect keeps
 * no state and hands values to the v18 functions at depth 0, so put and read pairs must change
 * together.
 */
#include "ser/gp_binary_v18.hpp"

#include "ser/gp_binary_v18_detail.hpp"
#include "ser/init_layout.hpp"
#include "ser/message_body.hpp"

namespace tarko::ser {

using namespace v18::detail;

namespace {

// Shares the second header byte with the kind, which keeps the low seven bits: kind 3 goes out as
// 0x03 in the clear and as 0x83 encrypted.
constexpr std::uint8_t kEncryptedFlag = 0x80;

// Little-endian numbers; a response's empty debug text goes out as none,
// a disconnect's whenever present; only a raw body may leave bytes unread.
struct V18Dialect {
    static Status put_init(Bytes& out, const InitMessage& init) {
        write_init_payload(out, init);
        return {};
    }
    static Result<InitMessage> read_init(ValueReader& reader) {
        const auto payload = reader.rest();
        // The size must match exactly, since the fixed-extent span built below has undefined
        // behaviour for any other size.
        if (payload.size() != kInitPayloadSize) {
            return invalid("init payload must be 39 bytes");
        }
        (void)reader.read_span(kInitPayloadSize);
        return read_init_payload(std::span<const std::uint8_t, kInitPayloadSize>(payload));
    }
    static void put_init_response(Bytes& out) { put_u8(out, 0); }
    // Zero or one byte, its value ignored.
    static Status read_init_response(ValueReader& reader) {
        // With two or more bytes left nothing is consumed, so the reader is not at its end and
        // finish refuses the packet.
        if (reader.remaining() == 1) {
            (void)reader.read_u8();
        }
        return {};
    }
    static Status put_response(Bytes& out, const OperationResponseMessage& response) {
        put_u8(out, response.operation_code);
        put_le<std::int16_t>(out, response.return_code);
        if (response.debug_message && !response.debug_message->empty()) {
            TARKO_TRY(v18::encode_string_or_null(out, response.debug_message));
        } else {
            put_u8(out, v18::kNull);
        }
        return v18::encode_parameters(out, response.parameters, 0);
    }
    static Status read_response(ValueReader& reader, OperationResponseMessage& response) {
        // The fields are read into locals in wire order, and `response` is filled only after the
        // last read succeeded, so an error leaves it unchanged.
        TARKO_ASSIGN(code, reader.read_u8());
        TARKO_ASSIGN(return_code, reader.read_le<std::int16_t>());
        TARKO_ASSIGN(debug, v18::decode_string_or_null(reader));
        TARKO_ASSIGN(parameters, v18::decode_parameters(reader, 0));
        response.operation_code = code;
        response.return_code = return_code;
        response.debug_message = std::move(debug);
        response.parameters = std::move(parameters);
        return {};
    }
    static void put_disconnect_code(Bytes& out, std::int16_t code) {
        put_le<std::int16_t>(out, code);
    }
    static Result<std::int16_t> read_disconnect_code(ValueReader& reader) {
        return reader.read_le<std::int16_t>();
    }
    static Status put_disconnect_text(Bytes& out, const std::optional<std::string>& text) {
        return v18::encode_string_or_null(out, text);
    }
    static Result<std::optional<std::string>> read_disconnect_text(ValueReader& reader) {
        return v18::decode_string_or_null(reader);
    }
    static Status put_parameters(Bytes& out, const ParameterMap& parameters) {
        // The table itself counts as depth 0, which puts its values at depth 1.
        return v18::encode_parameters(out, parameters, 0);
    }
    static Result<ParameterMap> read_parameters(ValueReader& reader) {
        return v18::decode_parameters(reader, 0);
    }
    static Status put_value(Bytes& out, const Value& value) {
        return v18::encode_value(out, value, 0);
    }
    static Result<Value> read_value(ValueReader& reader) { return v18::decode_value(reader, 0); }
    static Status put_raw(Bytes& out, const Bytes& bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    }
    static Result<Bytes> read_raw(ValueReader& reader) { return take_rest(reader); }
    static Status finish(MessageKind kind, const ValueReader& reader);
};

// Indexed by the number of the MessageKind, so the order must follow the enum. A kind added
// without its text here would leave a null pointer in the last slot.
constexpr const char* kTrailingBytes[kMessageKindCount] = {
    "Init packet has trailing bytes",
    "InitResponse packet has trailing bytes",
    "Operation packet has trailing bytes",
    "OperationResponse packet has trailing bytes",
    "Event packet has trailing bytes",
    "DisconnectMessage packet has trailing bytes",
    "InternalOperationRequest packet has trailing bytes",
    "InternalOperationResponse packet has trailing bytes",
    "Message packet has trailing bytes",
    "",  // raw takes everything
};

Status V18Dialect::finish(MessageKind kind, const ValueReader& reader) {
    if (kind != MessageKind::Raw && !reader.at_end()) {
        return invalid(kTrailingBytes[static_cast<std::size_t>(kind)]);
    }
    return {};
}

}  // namespace

Status GpBinaryV18::encode_message_to(Bytes& out, const MessageEnvelope& envelope) const {
    const auto kind = envelope.kind();
    put_u8(out, kMagic);
    put_u8(out, static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) |
                                          (envelope.encrypted ? kEncryptedFlag : 0)));
    // Kept as an offset because `out` may already hold bytes and may reallocate while the body is
    // appended: with 10 bytes before the call, the payload starts at 12.
    const std::size_t payload_at = out.size();
    TARKO_TRY(put_message_body<V18Dialect>(out, envelope.message));
    if (envelope.encrypted) {
        // Only the bytes from payload_at on are sealed. The header stays readable, as
        // decode_message needs the flag and the kind before it can decrypt.
        return seal_in_place(out, payload_at, kind);
    }
    return {};
}

Result<MessageEnvelope> GpBinaryV18::decode_message(std::span<const std::uint8_t> packet) const {
    // Must come first, since both header bytes are indexed below.
    if (packet.size() < 2) {
        return Error(ErrorCode::PacketTooShort, "GpBinaryV18 packet too short");
    }
    if (packet[0] != kMagic) {
        return Error(ErrorCode::BadMagic, "GpBinaryV18 bad magic");
    }
    // Dropping the flag bit turns 0x83 back into kind 3. The range check has to precede the cast,
    // because the kind later indexes kTrailingBytes.
    const std::uint8_t kind_number = packet[1] & 0x7F;
    if (kind_number >= kMessageKindCount) {
        return Error(ErrorCode::Unsupported, "unsupported GpBinaryV18 kind");
    }
    const auto kind = static_cast<MessageKind>(kind_number);
    const bool encrypted = (packet[1] & kEncryptedFlag) != 0;

    std::span<const std::uint8_t> payload = packet.subspan(2);
    // Owns the decrypted bytes. It is declared outside the branch because `payload` and the reader
    // only view them until the body is read.
    Bytes opened;
    if (encrypted) {
        TARKO_ASSIGN(plain, decrypt_payload(kind, true, payload));
        opened = std::move(plain);
        payload = opened;
    }

    ValueReader reader(payload);
    TARKO_ASSIGN(message, read_message_body<V18Dialect>(kind, reader));
    return MessageEnvelope{std::move(message), encrypted};
}

Status GpBinaryV18::encode_value(Bytes& out, const Value& value, std::size_t depth) const {
    return v18::encode_value(out, value, depth);
}

Result<Value> GpBinaryV18::decode_value(ValueReader& reader, std::size_t depth) const {
    return v18::decode_value(reader, depth);
}

}  // namespace tarko::ser
