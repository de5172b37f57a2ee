/*
 * Computes the checksum from a 256-entry table that is built on the first call, taking the input
 * one byte at a time; a chosen range counts as zeros, so a checksum field can lie inside the data
 * it covers.
 */
#include "enet/crc.hpp"

#include <array>

namespace tarko::enet {
namespace {

const std::array<std::uint32_t, 256>& crc_table() {
    static const std::array<std::uint32_t, 256> table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t value = i;
            for (int bit = 0; bit < 8; ++bit) {
                value = (value & 1U) ? (value >> 1) ^ 0xEDB88320U : value >> 1;
            }
            t[i] = value;
        }
        return t;
    }();
    return table;
}

}  // namespace

std::uint32_t jamcrc(std::span<const std::uint8_t> bytes, std::size_t skip_offset,
                     std::size_t skip_size) {
    const auto& table = crc_table();
    std::uint32_t reg = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // With the default skip size of 0 this range is empty and each byte counts as it stands.
        const std::uint8_t byte = (i >= skip_offset && i < skip_offset + skip_size) ? 0 : bytes[i];
        reg = (reg >> 8) ^ table[(reg ^ byte) & 0xFFU];
    }
    return reg;
}

}  // namespace tarko::enet
