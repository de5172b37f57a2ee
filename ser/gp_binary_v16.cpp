/*
 * Packs and unpacks whole protocol 1.6 packets: a magic byte, a byte with the message kind and the
 * encrypted flag, then the body. V16Dialect supplies the body pieces that the shared
 * put_message_body and read_message_body templates are built with, and hands values to the
 * gp_binary_v16 functions. Encoding writes the body in clear and then seals it in place when
 * encryption applies; decoding decrypts first and parses the plain bytes.
 */
#include "ser/gp_binary_v16.hpp"

#include "ser/codec_support.hpp"
#include "ser/gp_binary_v16_values.hpp"
#include "ser/init_layout.hpp"
#include "ser/message_body.hpp"

namespace tarko::ser {

namespace v16 = gp_binary_v16;

namespace {

// Top bit of the second header byte; the low seven bits hold the kind, so kind 3 goes out as 0x03
// in clear and as 0x83 encrypted.
constexpr std::uint8_t kEncryptedFlag = 0x80;
// Counts the two header bytes as well, because decode_message compares it with the whole packet.
constexpr std::size_t kInitPacketSize = 2 + kInitPayloadSize;

Error invalid(const char* text) {
    return Error(ErrorCode::Invalid, text);
}

// Init, InitResponse and Disconnect go out in clear even when encryption is
// asked for: the client may not hold a key yet (or any more).
bool encryption_dropped(MessageKind kind) {
    return kind == MessageKind::Init || kind == MessageKind::InitResponse ||
           kind == MessageKind::Disconnect;
}

// `s` and the text whenever present (also when empty), `*` when absent.
Status put_debug_message(Bytes& out, const std::optional<std::string>& text) {
    // The text "ab" goes out as the string code, 00 02, then the two characters. An empty text
    // still gets its code and 00 00, so the reader can tell it from an absent one.
    if (!text) {
        out.push_back(v16::kNull);
        return {};
    }
    out.push_back(v16::kString);
    return v16::encode_string(out, *text);
}

Result<std::optional<std::string>> read_debug_message(ValueReader& reader,
                                                      const char* bad_type_text) {
    TARKO_ASSIGN(type, reader.read_u8());
    // Two codes mean absent when reading, though the writer uses only kNull.
    if (type == 0 || type == v16::kNull) {
        return std::optional<std::string>();
    }
    // The caller supplies the error text, so a bad response and a bad disconnect can be told
    // apart.
    if (type != v16::kString) {
        return invalid(bad_type_text);
    }
    TARKO_ASSIGN(text, v16::decode_string(reader));
    return std::optional<std::string>(std::move(text));
}

// Big-endian numbers; a debug text goes out whenever present; every body
// but init, init response and raw must end with the packet.
struct V16Dialect {
    static Status put_init(Bytes& out, const InitMessage& init) {
        write_init_payload(out, init);
        return {};
    }
    // The packet size was checked before decryption could matter.
    static Result<InitMessage> read_init(ValueReader& reader) {
        TARKO_ASSIGN(payload, reader.read_span(kInitPayloadSize));
        // The fixed-size span needs exactly kInitPayloadSize bytes, the number just asked of the
        // reader.
        return read_init_payload(std::span<const std::uint8_t, kInitPayloadSize>(payload));
    }
    // Writes nothing: the message is just the two header bytes.
    static void put_init_response(Bytes&) {}
    static Status read_init_response(ValueReader& reader) {
        const auto payload = reader.rest();
        // Reading is more lenient than writing: one zero byte is accepted as well as an empty
        // payload.
        if (payload.size() > 1 || (payload.size() == 1 && payload[0] != 0)) {
            return invalid("initresponse must have no payload");
        }
        (void)reader.read_span(payload.size());
        return {};
    }
    static Status put_response(Bytes& out, const OperationResponseMessage& response) {
        // The order is fixed by the wire: operation code, return code, debug text, parameters.
        // read_response mirrors it.
        out.push_back(response.operation_code);
        codec::put_be<std::int16_t>(out, response.return_code);
        TARKO_TRY(put_debug_message(out, response.debug_message));
        return v16::encode_parameters(out, response.parameters, 0);
    }
    static Status read_response(ValueReader& reader, OperationResponseMessage& response) {
        // Everything is read into locals first, so a failed read leaves `response` as it was.
        TARKO_ASSIGN(code, reader.read_u8());
        TARKO_ASSIGN(return_code, reader.read_be<std::int16_t>());
        TARKO_ASSIGN(debug, read_debug_message(reader, "invalid debug type"));
        TARKO_ASSIGN(parameters, v16::decode_parameters(reader, 0));
        response.operation_code = code;
        response.return_code = return_code;
        response.debug_message = std::move(debug);
        response.parameters = std::move(parameters);
        return {};
    }
    static void put_disconnect_code(Bytes& out, std::int16_t code) {
        codec::put_be<std::int16_t>(out, code);
    }
    static Result<std::int16_t> read_disconnect_code(ValueReader& reader) {
        return reader.read_be<std::int16_t>();
    }
    static Status put_disconnect_text(Bytes& out, const std::optional<std::string>& text) {
        return put_debug_message(out, text);
    }
    static Result<std::optional<std::string>> read_disconnect_text(ValueReader& reader) {
        return read_debug_message(reader, "disconnect invalid message type");
    }
    static Status put_parameters(Bytes& out, const ParameterMap& parameters) {
        return v16::encode_parameters(out, parameters, 0);
    }
    static Result<ParameterMap> read_parameters(ValueReader& reader) {
        return v16::decode_parameters(reader, 0);
    }
    static Status put_value(Bytes& out, const Value& value) {
        return v16::encode_value(out, value, 0);
    }
    static Result<Value> read_value(ValueReader& reader) { return v16::decode_value(reader, 0); }
    static Status put_raw(Bytes& out, const Bytes& bytes) {
        codec::put_bytes(out, bytes.data(), bytes.size());
        return {};
    }
    static Result<Bytes> read_raw(ValueReader& reader) { return take_rest(reader); }
    // Turns leftover bytes into an error whose text depends on the kind. The default case lets the
    // kinds without such a rule through.
    static Status finish(MessageKind kind, const ValueReader& reader) {
        if (reader.at_end()) {
            return {};
        }
        switch (kind) {
            case MessageKind::OperationRequest:
            case MessageKind::InternalOperationRequest:
                return invalid("operation extra bytes");
            case MessageKind::OperationResponse:
            case MessageKind::InternalOperationResponse:
                return invalid("operation response extra bytes");
            case MessageKind::Event:
                return invalid("event extra bytes");
            case MessageKind::Disconnect:
                return invalid("disconnect extra bytes");
            case MessageKind::Payload:
                return invalid("message extra bytes");
            default:
                return {};
        }
    }
};

}  // namespace

// Appends to `out` and keeps what is already there. On an error the bytes written so far stay in
// it.
Status GpBinaryV16::encode_message_to(Bytes& out, const MessageEnvelope& envelope) const {
    const auto kind = envelope.kind();
    // The effective flag, not the caller's wish. It decides both the header bit and the sealing,
    // so the two agree.
    const bool encrypted = envelope.encrypted && !encryption_dropped(kind);
    out.push_back(kMagic);
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) |
                                            (encrypted ? kEncryptedFlag : 0)));
    // An offset rather than a pointer, since `out` may reallocate while the body is written.
    // Sealing starts here and leaves the header readable.
    const std::size_t payload_at = out.size();
    TARKO_TRY(put_message_body<V16Dialect>(out, envelope.message));
    if (encrypted) {
        return seal_in_place(out, payload_at, kind);
    }
    return {};
}

Result<MessageEnvelope> GpBinaryV16::decode_message(std::span<const std::uint8_t> packet) const {
    // Two bytes are enough: a packet that is only a header goes on with an empty payload, as an
    // InitResponse does.
    if (packet.size() <= 1) {
        return Error(ErrorCode::PacketTooShort, "packet too short");
    }
    if (packet[0] != kMagic) {
        return Error(ErrorCode::BadMagic, "bad magic");
    }
    const std::uint8_t kind_number = packet[1] & 0x7F;
    const bool encrypted = (packet[1] & kEncryptedFlag) != 0;
    const auto kind = static_cast<MessageKind>(kind_number);
    std::span<const std::uint8_t> payload = packet.subspan(2);
    // Declared outside the branch because `payload`, and the reader built on it, point into this
    // buffer until the message has been read.
    Bytes decrypted;
    if (encrypted) {
        // Comes before the kind check, so a failed decryption is reported even for a kind number
        // that would be refused below.
        TARKO_ASSIGN(plain, decrypt_payload(kind, true, payload));
        decrypted = std::move(plain);
        payload = decrypted;
    }
    if (kind_number >= kMessageKindCount) {
        return Error(ErrorCode::Unsupported, "unsupported message kind");
    }
    // Measured on the packet as received, header included.
    if (kind == MessageKind::Init && packet.size() != kInitPacketSize) {
        return invalid("init payload must be 39 bytes");
    }
    ValueReader reader(payload);
    TARKO_ASSIGN(message, read_message_body<V16Dialect>(kind, reader));
    // Reports the flag as it arrived in the header.
    return MessageEnvelope{std::move(message), encrypted};
}

Status GpBinaryV16::encode_value(Bytes& out, const Value& value, std::size_t depth) const {
    return v16::encode_value(out, value, depth);
}

// The caller's depth counts towards kMaxDepth, so a value nested in another structure does not
// start a fresh limit.
Result<Value> GpBinaryV16::decode_value(ValueReader& reader, std::size_t depth) const {
    return v16::decode_value(reader, depth);
}

}  // namespace tarko::ser
