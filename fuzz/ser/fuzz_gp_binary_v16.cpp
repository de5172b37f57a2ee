// Feeds packets to GpBinaryV16's message decoder and checks that whatever
// decodes re-encodes and decodes to an equal message.
//
// The first input byte selects the mode:
//   bit 0 clear: a protocol object without a key; the rest is the packet.
//   bit 0 set:   a protocol object with an established key; the rest is the
//                packet, or with bit 1 also set, a kind byte and a clear
//                payload that the harness encrypts into a packet first, so
//                the parser behind decryption sees meaningful input.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fuzz/ser/round_trip.hpp"
#include "ser/gp_binary_v16.hpp"

namespace {

using tarko::ser::Bytes;
using tarko::ser::GpBinaryV16;
using tarko::ser::MessageKind;

struct Keyed {
    GpBinaryV16 client;
    GpBinaryV16 server;
};

std::unique_ptr<Keyed> make_keyed() {
    auto keyed = std::make_unique<Keyed>();
    auto request = keyed->client.begin_key_exchange();
    auto decoded = keyed->server.decode_message(*request);
    auto answer = keyed->server.answer_key_exchange(
        std::get<tarko::ser::InternalOperationRequest>(decoded->message));
    if (!answer || answer->return_code != 0 ||
        !keyed->client.finish_key_exchange(tarko::ser::InternalOperationResponse{*answer})) {
        std::abort();
    }
    return keyed;
}

// A typed dictionary side may name a code ('n', or 'y' with an element type
// that reads back as an object array) whose values are written under another
// code, so the encoder refuses them.
bool known_unencodable(const tarko::ser::Error& error) {
    const std::string_view text = error.message;
    return text == "Key type mismatch in typed dictionary" ||
           text == "Value type mismatch in typed dictionary";
}

// Init, InitResponse and Disconnect always go out in clear.
bool sent_in_clear(MessageKind kind) {
    return kind == MessageKind::Init || kind == MessageKind::InitResponse ||
           kind == MessageKind::Disconnect;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const std::unique_ptr<Keyed> keyed = make_keyed();
    static const GpBinaryV16 plain;

    const std::uint8_t mode = data[0];
    const bool with_key = mode & 1;
    const GpBinaryV16& protocol = with_key ? keyed->server : plain;

    Bytes packet(data + 1, data + size);
    if (with_key && (mode & 2) && !packet.empty()) {
        const auto kind = static_cast<std::uint8_t>(packet[0] % 10);
        auto sealed =
            keyed->client.encryption().encrypt(std::span<const std::uint8_t>(packet).subspan(1));
        if (!sealed) {
            std::abort();
        }
        Bytes framed = {GpBinaryV16::kMagic, static_cast<std::uint8_t>(kind | 0x80)};
        framed.insert(framed.end(), sealed->begin(), sealed->end());
        packet = std::move(framed);
    }

    auto decoded = protocol.decode_message(packet);
    if (!decoded) {
        return 0;
    }
    auto encoded = protocol.encode_message(*decoded);
    if (!encoded) {
        if (known_unencodable(encoded.error())) {
            return 0;
        }
        std::abort();
    }
    auto again = protocol.decode_message(*encoded);
    if (!again && tarko::fuzz::refused_for_cost(again.error(), encoded->size(), packet.size()))
        return 0;
    if (sent_in_clear(decoded->kind())) {
        decoded->encrypted = false;
    }
    if (!again || !(*again == *decoded)) {
        std::abort();
    }
    return 0;
}
