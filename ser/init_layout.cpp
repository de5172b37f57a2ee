/*
 * Packs an InitMessage into a fixed-width record and unpacks it again; writer and reader mirror
 * each other byte for byte, so a layout change has to be made in both.
 */
#include "ser/init_layout.hpp"

#include <algorithm>

namespace tarko::ser {

void write_init_payload(Bytes& out, const InitMessage& init) {
    const auto& version = init.client_version;
    out.push_back(init.protocol_major);
    out.push_back(init.protocol_minor);
    out.push_back(static_cast<std::uint8_t>((init.client_kind & 0x7F) << 1));
    // Flag, part1 and part2 share this byte as bits 7, 6-4 and 3-0: a set flag with parts 3 and 5
    // gives 0x80 | 0x30 | 0x05 = 0xB5.
    out.push_back(static_cast<std::uint8_t>(
        (init.client_flag ? 0x80 : 0) | ((version.part1 & 0x07) << 4) | (version.part2 & 0x0F)));
    out.push_back(version.part3);
    out.push_back(version.part4);
    out.push_back(0);  // reserved
    const std::size_t copied = std::min(init.app_id.size(), InitMessage::kAppIdField);
    out.insert(out.end(), init.app_id.begin(),
               init.app_id.begin() + static_cast<std::ptrdiff_t>(copied));
    // A 10-byte id gets 22 zeros here; one that fills the field gets none, so the reader must also
    // stop at the field's end.
    out.insert(out.end(), InitMessage::kAppIdField - copied, 0);
}

InitMessage read_init_payload(std::span<const std::uint8_t, kInitPayloadSize> payload) {
    InitMessage init;
    init.protocol_major = payload[0];
    init.protocol_minor = payload[1];
    init.client_kind = static_cast<std::uint8_t>(payload[2] >> 1);
    init.client_flag = (payload[3] & 0x80) != 0;
    init.client_version.part1 = static_cast<std::uint8_t>((payload[3] >> 4) & 0x07);
    init.client_version.part2 = static_cast<std::uint8_t>(payload[3] & 0x0F);
    init.client_version.part3 = payload[4];
    init.client_version.part4 = payload[5];
    // Offset 7 steps over the reserved byte at index 6, whose value is not checked.
    const auto field = payload.subspan<7, InitMessage::kAppIdField>();
    const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
    init.app_id.assign(field.begin(), end);
    return init;
}

}  // namespace tarko::ser
