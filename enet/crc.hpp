#pragma once
// JAMCRC: CRC-32 with reflected polynomial 0xEDB88320, initial register
// 0xFFFFFFFF and no final inversion (the complement of the common CRC-32).

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarko::enet {

// CRC of `bytes`, with the `skip_size` bytes at `skip_offset` taken as zeros.
std::uint32_t jamcrc(std::span<const std::uint8_t> bytes, std::size_t skip_offset = 0,
                     std::size_t skip_size = 0);

}  // namespace tarko::enet
