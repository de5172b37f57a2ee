#include "ser/protocol.hpp"

namespace tarko::ser {

namespace {

constexpr std::uint8_t kKeyExchangeOperation = 0;
constexpr std::uint8_t kPublicValueParameter = 1;

// Init and init response travel before the key exchange, so both directions refuse the encrypted
// flag on them.
bool never_encrypted(MessageKind kind) {
    return kind == MessageKind::Init || kind == MessageKind::InitResponse;
}

}  // namespace

Result<Bytes> IProtocol::encrypt_payload(MessageKind kind, bool encrypted,
                                         std::span<const std::uint8_t> payload) const {
    if (!encrypted) {
        return Bytes(payload.begin(), payload.end());
    }
    if (never_encrypted(kind)) {
        return Error(ErrorCode::Invalid, "init/initresponse cannot be encrypted");
    }
    return encryption_.encrypt(payload);
}

// Encrypts the tail of `out` from payload_at, which must not exceed out.size() or the subtraction
// wraps. With 20 bytes and payload_at 12, the last 8 are replaced and the first 12 stay. On an
// error `out` keeps its plain bytes.
Status IProtocol::seal_in_place(Bytes& out, std::size_t payload_at, MessageKind kind) const {
    const std::span<const std::uint8_t> payload(out.data() + payload_at, out.size() - payload_at);
    TARKO_ASSIGN(sealed, encrypt_payload(kind, true, payload));
    // The span views `out` itself, so truncation has to wait until the sealed bytes exist in their
    // own buffer.
    out.resize(payload_at);
    out.insert(out.end(), sealed.begin(), sealed.end());
    return {};
}

Result<Bytes> IProtocol::encode_message(const MessageEnvelope& envelope) const {
    Bytes out;
    out.reserve(128);
    TARKO_TRY(encode_message_to(out, envelope));
    return out;
}

Result<Bytes> IProtocol::decrypt_payload(MessageKind kind, bool encrypted,
                                         std::span<const std::uint8_t> payload) const {
    if (!encrypted) {
        return Bytes(payload.begin(), payload.end());
    }
    if (never_encrypted(kind)) {
        return Error(ErrorCode::Invalid, "init/initresponse marked encrypted");
    }
    return encryption_.decrypt(payload);
}

Result<Bytes> IProtocol::begin_key_exchange() {
    auto public_value = encryption_.get_public_value();
    if (!public_value) {
        return std::move(public_value).error();
    }
    InternalOperationRequest request;
    request.operation_code = kKeyExchangeOperation;
    request.parameters[kPublicValueParameter] = std::move(*public_value);
    // Sent with the encrypted flag off, since the peer cannot have derived a key yet.
    return encode_message(MessageEnvelope{std::move(request), false});
}

Status IProtocol::finish_key_exchange(const InternalOperationResponse& response) {
    if (response.operation_code != kKeyExchangeOperation) {
        return Error(ErrorCode::HandshakeFailure, "wrong opcode in encryption response");
    }
    if (response.return_code != 0) {
        return Error(ErrorCode::HandshakeFailure, "encryption response return_code != 0");
    }
    const auto* server_value =
        response.parameters.find_parameter(kPublicValueParameter).get_if<Bytes>();
    // Null when the parameter is absent or holds a type other than Bytes.
    if (!server_value) {
        return Error(ErrorCode::HandshakeFailure, "missing server public key param 1");
    }
    return encryption_.derive_key(*server_value);
}

Result<OperationResponseMessage> IProtocol::answer_key_exchange(
    const InternalOperationRequest& request) {
    OperationResponseMessage response;
    response.operation_code = request.operation_code;
    if (request.operation_code != kKeyExchangeOperation) {
        response.return_code = key_exchange_code::kUnsupportedOperation;
        response.debug_message = "unsupported internal opcode";
        return response;
    }
    const auto* client_value =
        request.parameters.find_parameter(kPublicValueParameter).get_if<Bytes>();
    if (!client_value) {
        response.return_code = key_exchange_code::kMissingPublicValue;
        response.debug_message = "missing client public key param 1";
        return response;
    }
    auto server_value = encryption_.get_public_value();
    if (!server_value) {
        response.return_code = key_exchange_code::kServerSideFailed;
        response.debug_message = server_value.error().message;
        return response;
    }
    if (auto derived = encryption_.derive_key(*client_value); !derived) {
        response.return_code = key_exchange_code::kDerivationFailed;
        response.debug_message = derived.error().message;
        return response;
    }
    response.return_code = key_exchange_code::kOk;
    response.parameters[kPublicValueParameter] = std::move(*server_value);
    return response;
}

}  // namespace tarko::ser
