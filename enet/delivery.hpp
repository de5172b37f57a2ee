#pragma once
// The four delivery modes and the command flags that carry them on the wire:
// the one place that maps between the two, in both directions.

#include <cstdint>

#include "enet/command.hpp"

namespace tarko::enet {

enum class DeliveryMode : std::uint8_t {
    Unreliable = 0,           // flags 0x00
    Reliable = 1,             // flags 0x01
    Unsequenced = 2,          // flags 0x02
    ReliableUnsequenced = 3,  // flags 0x03
};

struct SendOptions {
    std::uint8_t channel = 0;
    DeliveryMode mode = DeliveryMode::Reliable;
};

// The flags a command sent in `mode` carries. A mode outside the four is
// sent unreliable.
constexpr std::uint8_t command_flags(DeliveryMode mode) {
    switch (mode) {
        case DeliveryMode::Reliable:
            return kCommandFlagReliable;
        case DeliveryMode::Unsequenced:
            return kCommandFlagUnsequenced;
        case DeliveryMode::ReliableUnsequenced:
            return kCommandFlagReliable | kCommandFlagUnsequenced;
        case DeliveryMode::Unreliable:
            break;
    }
    return 0;
}

// The mode a command with `flags` was sent in; bits other than the two
// delivery flags are ignored.
constexpr DeliveryMode delivery_mode(std::uint8_t flags) {
    return static_cast<DeliveryMode>(flags & (kCommandFlagReliable | kCommandFlagUnsequenced));
}

constexpr bool is_reliable(DeliveryMode mode) {
    return (command_flags(mode) & kCommandFlagReliable) != 0;
}

constexpr bool is_unsequenced(DeliveryMode mode) {
    return (command_flags(mode) & kCommandFlagUnsequenced) != 0;
}

}  // namespace tarko::enet
