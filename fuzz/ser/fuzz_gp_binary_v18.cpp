// Feeds packets to GpBinaryV18's message decoder and checks that whatever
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
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>

#include "fuzz/ser/round_trip.hpp"
#include "ser/gp_binary_v18.hpp"

namespace {

using tarko::ser::Bytes;
using tarko::ser::GpBinaryV18;
using tarko::ser::InternalOperationRequest;

struct Keyed {
    GpBinaryV18 client;
    GpBinaryV18 server;
};

std::unique_ptr<Keyed> make_keyed() {
    auto keyed = std::make_unique<Keyed>();
    auto request = keyed->client.begin_key_exchange();
    auto decoded = keyed->server.decode_message(*request);
    auto answer =
        keyed->server.answer_key_exchange(std::get<InternalOperationRequest>(decoded->message));
    if (!answer || answer->return_code != 0 ||
        !keyed->client.finish_key_exchange(tarko::ser::InternalOperationResponse{*answer})) {
        std::abort();
    }
    return keyed;
}

// Messages the decoder accepts but the encoder cannot write back: empty
// generic dictionary and custom arrays carry no header or code of their own.
bool known_unencodable(const tarko::ser::Error& error) {
    const std::string_view text = error.message;
    return text == "cannot encode empty exact dictionary array without header" ||
           text == "cannot encode empty custom type array without custom code";
}

void normalize(tarko::ser::Value& value);

void normalize(tarko::ser::ParameterMap& map) {
    for (const auto& entry : map) {
        normalize(*map.find(entry.key));
    }
}

void normalize(tarko::ser::OperationResponseMessage& response) {
    if (response.debug_message && response.debug_message->empty()) {
        response.debug_message.reset();
    }
    normalize(response.parameters);
}

void normalize(tarko::ser::Hashtable& table) {
    tarko::ser::Hashtable normalized;
    for (auto& [key, value] : table) {
        tarko::ser::Value k = key;
        normalize(k);
        normalize(value);
        normalized.insert_or_assign(std::move(k), std::move(value));
    }
    table = std::move(normalized);
}

// Operation responses write an empty debug message as none, so one encode
// and decode turns "" into absent, also inside nested Values.
void normalize(tarko::ser::Value& value) {
    using namespace tarko::ser;
    if (auto* items = value.get_if<ObjectArray>()) {
        for (auto& item : items->items)
            normalize(item);
    } else if (auto* jagged = value.get_if<JaggedArray>()) {
        for (auto& item : jagged->items)
            normalize(item);
    } else if (auto* map = value.get_if<ParameterMap>()) {
        normalize(*map);
    } else if (auto* dict = value.get_if<GenericDictionary>()) {
        for (auto& [k, v] : dict->entries) {
            normalize(k);
            normalize(v);
        }
    } else if (auto* table = value.get_if<HashtablePtr>()) {
        if (*table)
            normalize(**table);
    } else if (auto* event = value.get_if<EventMessage>()) {
        normalize(event->parameters);
    } else if (auto* request = value.get_if<OperationRequestMessage>()) {
        normalize(request->parameters);
    } else if (auto* response = value.get_if<OperationResponseMessage>()) {
        normalize(*response);
    } else if (auto* maps = value.get_if<std::vector<ParameterMap>>()) {
        for (auto& m : *maps)
            normalize(m);
    } else if (auto* dicts = value.get_if<std::vector<GenericDictionary>>()) {
        for (auto& d : *dicts) {
            for (auto& [k, v] : d.entries) {
                normalize(k);
                normalize(v);
            }
        }
    } else if (auto* tables = value.get_if<std::vector<HashtablePtr>>()) {
        for (auto& t : *tables) {
            if (t)
                normalize(*t);
        }
    }
}

void normalize(tarko::ser::MessageEnvelope& envelope) {
    using namespace tarko::ser;
    std::visit(
        [](auto& message) {
            using M = std::decay_t<decltype(message)>;
            if constexpr (std::is_base_of_v<OperationResponseMessage, M>) {
                normalize(static_cast<OperationResponseMessage&>(message));
            } else if constexpr (std::is_base_of_v<OperationRequestMessage, M> ||
                                 std::is_same_v<M, DisconnectMessage>) {
                normalize(message.parameters);
            } else if constexpr (std::is_same_v<M, EventMessage>) {
                normalize(message.parameters);
            } else if constexpr (std::is_same_v<M, PayloadMessage>) {
                normalize(message.value);
            }
        },
        envelope.message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    static const std::unique_ptr<Keyed> keyed = make_keyed();
    static const GpBinaryV18 plain;

    const std::uint8_t mode = data[0];
    const bool with_key = mode & 1;
    const GpBinaryV18& protocol = with_key ? keyed->server : plain;

    Bytes packet(data + 1, data + size);
    if (with_key && (mode & 2) && !packet.empty()) {
        const auto kind = static_cast<tarko::ser::MessageKind>(packet[0] % 10);
        auto sealed =
            keyed->client.encryption().encrypt(std::span<const std::uint8_t>(packet).subspan(1));
        if (!sealed) {
            std::abort();
        }
        Bytes framed = {GpBinaryV18::kMagic,
                        static_cast<std::uint8_t>(static_cast<int>(kind) | 0x80)};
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
    normalize(*decoded);
    if (!again || !(*again == *decoded)) {
        std::abort();
    }
    return 0;
}
