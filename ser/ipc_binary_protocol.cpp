/*
 * Frames a message envelope as three header bytes plus a body, and reads it back. The shared body
 * templates put_message_body and read_message_body are given IpcDialect, whose paired put and read
 * functions define how each part of a record looks in this format. Those functions mostly forward
 * to the ipc_binary value codecs, starting them at nesting depth 0. A put function and its read
 * partner must agree on field order and width, because nothing in the stream marks where a field
 * begins.
 */
#include "ser/ipc_binary_protocol.hpp"

#include "ser/codec_support.hpp"
#include "ser/ipc_binary_values.hpp"
#include "ser/message_body.hpp"

namespace tarko::ser {

namespace ipc = ipc_binary;

namespace {

Error no_encryption() {
    return Error(ErrorCode::Unsupported, "IPCBinary does not support encryption.");
}

// Little-endian numbers, length-prefixed texts and blocks; the init
// message carries its application id whole. Bytes after a body are ignored.
struct IpcDialect {
    static Status put_init(Bytes& out, const InitMessage& init) {
        const auto& version = init.client_version;
        // Kind and flag get a whole byte each, so unlike the packed Init payload a kind above 0x7F
        // survives here. read_init picks these eight bytes up by index, so their order is part of
        // the format.
        const std::uint8_t fixed[] = {
            init.protocol_major, init.protocol_minor,
            init.client_kind,    static_cast<std::uint8_t>(init.client_flag ? 1 : 0),
            version.part1,       version.part2,
            version.part3,       version.part4};
        codec::put_bytes(out, fixed, sizeof(fixed));
        return ipc::encode_string(out, init.app_id);
    }
    static Result<InitMessage> read_init(ValueReader& reader) {
        TARKO_ASSIGN(fixed, reader.read_span(8));
        TARKO_ASSIGN(app_id, ipc::decode_string(reader));
        InitMessage init;
        init.protocol_major = fixed[0];
        init.protocol_minor = fixed[1];
        init.client_kind = fixed[2];
        init.client_flag = fixed[3] != 0;
        init.client_version = ClientVersion{fixed[4], fixed[5], fixed[6], fixed[7]};
        init.app_id = std::move(app_id);
        return init;
    }
    // An init response adds no bytes of its own here, so its reader consumes nothing and succeeds.
    static void put_init_response(Bytes&) {}
    static Status read_init_response(ValueReader&) { return {}; }
    static Status put_response(Bytes& out, const OperationResponseMessage& response) {
        return ipc::encode_response(out, response, 0);
    }
    static Status read_response(ValueReader& reader, OperationResponseMessage& response) {
        return ipc::decode_response(reader, 0, response);
    }
    static void put_disconnect_code(Bytes& out, std::int16_t code) {
        codec::put_le<std::int16_t>(out, code);
    }
    static Result<std::int16_t> read_disconnect_code(ValueReader& reader) {
        return reader.read_le<std::int16_t>();
    }
    static Status put_disconnect_text(Bytes& out, const std::optional<std::string>& text) {
        return ipc::encode_optional_string(out, text);
    }
    static Result<std::optional<std::string>> read_disconnect_text(ValueReader& reader) {
        return ipc::decode_optional_string(reader);
    }
    static Status put_parameters(Bytes& out, const ParameterMap& parameters) {
        return ipc::encode_parameters(out, parameters, 0);
    }
    static Result<ParameterMap> read_parameters(ValueReader& reader) {
        return ipc::decode_parameters(reader, 0);
    }
    static Status put_value(Bytes& out, const Value& value) {
        return ipc::encode_value(out, value, 0);
    }
    static Result<Value> read_value(ValueReader& reader) { return ipc::decode_value(reader, 0); }
    static Status put_raw(Bytes& out, const Bytes& bytes) { return ipc::encode_block(out, bytes); }
    static Result<Bytes> read_raw(ValueReader& reader) { return ipc::decode_block(reader); }
    static Status finish(MessageKind, const ValueReader&) { return {}; }
};

}  // namespace

// The header is appended before the body is encoded, so after an error `out` still holds those
// bytes and the caller has to drop them.
Status IPCBinaryProtocol::encode_message_to(Bytes& out, const MessageEnvelope& envelope) const {
    out.push_back(kMagic);
    out.push_back(static_cast<std::uint8_t>(envelope.kind()));
    out.push_back(envelope.encrypted ? 1 : 0);
    return put_message_body<IpcDialect>(out, envelope.message);
}

Result<MessageEnvelope> IPCBinaryProtocol::decode_message(
    std::span<const std::uint8_t> packet) const {
    // The emptiness test has to come first, since packet[0] does not exist in an empty span.
    if (packet.empty() || packet[0] != kMagic) {
        return Error(ErrorCode::BadMagic, "Invalid magic for IPCBinary");
    }
    ValueReader reader(packet.subspan(1));
    TARKO_ASSIGN(kind_number, reader.read_u8());
    TARKO_ASSIGN(flag, reader.read_u8());
    // Checked before the cast, so that read_message_body is handed a number below
    // kMessageKindCount. The flag has been read by now, so a packet cut off after its kind fails
    // on that read instead.
    if (kind_number >= kMessageKindCount) {
        return Error(ErrorCode::Unsupported, "Unknown message variant in IPCBinary");
    }
    TARKO_ASSIGN(message,
                 read_message_body<IpcDialect>(static_cast<MessageKind>(kind_number), reader));
    // Any non-zero flag byte counts as encrypted, though the encoder writes just 0 or 1.
    return MessageEnvelope{std::move(message), flag != 0};
}

// Writes a bare value without the three header bytes; `depth` is the nesting level the caller has
// already reached.
Status IPCBinaryProtocol::encode_value(Bytes& out, const Value& value, std::size_t depth) const {
    return ipc::encode_value(out, value, depth);
}

Result<Value> IPCBinaryProtocol::decode_value(ValueReader& reader, std::size_t depth) const {
    return ipc::decode_value(reader, depth);
}

Result<Bytes> IPCBinaryProtocol::begin_key_exchange() {
    return no_encryption();
}

Status IPCBinaryProtocol::finish_key_exchange(const InternalOperationResponse&) {
    return no_encryption();
}

Result<OperationResponseMessage> IPCBinaryProtocol::answer_key_exchange(
    const InternalOperationRequest&) {
    return no_encryption();
}

// The local static is built on the first call, and the language makes that initialisation happen
// once even when threads race to it.
IPCBinaryProtocol& ipc_binary_protocol() {
    static IPCBinaryProtocol instance;
    return instance;
}

}  // namespace tarko::ser
