/*
 * Maps a version pair to a new codec object: 1.8 and 1.6 have one, and any other pair yields null,
 * so callers must test the result.
 */
#include "ser/gp_binary_v16.hpp"
#include "ser/gp_binary_v18.hpp"
#include "ser/protocol.hpp"

namespace tarko::ser {

std::unique_ptr<IProtocol> make_protocol(std::uint8_t major, std::uint8_t minor) {
    if (major != 1) {
        return nullptr;
    }
    switch (minor) {
        case 8:
            return std::make_unique<GpBinaryV18>();
        case 6:
            return std::make_unique<GpBinaryV16>();
        default:
            return nullptr;
    }
}

}  // namespace tarko::ser
