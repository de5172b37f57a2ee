// Feeds packets to the IPC protocol's message decoder and checks that
// whatever decodes re-encodes and decodes to an equal message. The format is
// lossless, so nothing that decodes may fail to encode; only a re-encoding
// shorter than the input (repeated keys dropped) may be refused, for its cost.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "fuzz/ser/round_trip.hpp"
#include "ser/ipc_binary_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& protocol = tarko::ser::ipc_binary_protocol();
    auto decoded = protocol.decode_message(std::span<const std::uint8_t>(data, size));
    if (!decoded) {
        return 0;
    }
    auto encoded = protocol.encode_message(*decoded);
    if (!encoded) {
        std::abort();
    }
    auto again = protocol.decode_message(*encoded);
    if (!again) {
        if (tarko::fuzz::refused_for_cost(again.error(), encoded->size(), size))
            return 0;
        std::abort();
    }
    if (!(*again == *decoded)) {
        std::abort();
    }
    return 0;
}
