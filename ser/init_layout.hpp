#pragma once
// The 39-byte Init payload shared by the GpBinary protocols: version bytes,
// bit-packed client fields, a reserved byte and a zero-filled 32-byte
// application id field.

#include <cstdint>
#include <span>

#include "ser/message.hpp"

namespace tarko::ser {

inline constexpr std::size_t kInitPayloadSize = 39;

// Appends the 39 bytes; fields wider than their bits are masked, an
// application id longer than 32 bytes is cut.
void write_init_payload(Bytes& out, const InitMessage& init);

// Reads exactly 39 bytes (the caller checks the size); the application id
// ends at its first zero byte or after 32 bytes.
InitMessage read_init_payload(std::span<const std::uint8_t, kInitPayloadSize> payload);

}  // namespace tarko::ser
