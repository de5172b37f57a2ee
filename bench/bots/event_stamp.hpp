#pragma once
// The content of every event the bots raise: a marker, the raise time on the
// machine's monotonic clock and the sender, then (with --rejoin) the sender's
// sequence number, then filler up to the payload size. Receivers find it in the delivered bytes without decoding the
// message, so counting a delivery costs no allocation, whatever the codec.

#include <time.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace tarko::bots {

inline constexpr std::uint8_t kStampMarker[4] = {0xB0, 0x75, 0x7A, 0x4B};
inline constexpr std::size_t kStampSize = 16;  // marker, 8-byte time, 4-byte sender
inline constexpr std::size_t kMinPayload = kStampSize;
inline constexpr std::size_t kSequenceSize = 4;  // after the stamp, when numbered

inline constexpr std::uint64_t kSecond = 1'000'000'000ULL;

inline std::uint64_t monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * kSecond +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// Nanoseconds as milliseconds, for reports.
inline double ms(std::uint64_t ns) {
    return static_cast<double>(ns) / 1e6;
}

struct Stamp {
    std::uint64_t raised_ns = 0;
    std::uint32_t sender = 0;
    std::uint32_t sequence = 0;  // 0: not numbered
};

// Writes the stamp at the front of `payload` (at least kStampSize bytes; a
// numbered one kStampSize + kSequenceSize).
inline void write_stamp(std::span<std::uint8_t> payload, const Stamp& stamp) {
    std::memcpy(payload.data(), kStampMarker, sizeof(kStampMarker));
    std::memcpy(payload.data() + 4, &stamp.raised_ns, 8);
    std::memcpy(payload.data() + 12, &stamp.sender, 4);
    if (stamp.sequence != 0 && payload.size() >= kStampSize + kSequenceSize)
        std::memcpy(payload.data() + kStampSize, &stamp.sequence, kSequenceSize);
}

// The first stamp in `bytes`, if any.
inline std::optional<Stamp> find_stamp(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kStampSize)
        return std::nullopt;
    const auto* end = bytes.data() + bytes.size() - kStampSize + 1;
    for (const auto* p = bytes.data(); p < end; ++p) {
        p = static_cast<const std::uint8_t*>(
            std::memchr(p, kStampMarker[0], static_cast<std::size_t>(end - p)));
        if (p == nullptr)
            return std::nullopt;
        if (std::memcmp(p, kStampMarker, sizeof(kStampMarker)) == 0) {
            Stamp stamp;
            std::memcpy(&stamp.raised_ns, p + 4, 8);
            std::memcpy(&stamp.sender, p + 12, 4);
            if (static_cast<std::size_t>(bytes.data() + bytes.size() - p) >=
                kStampSize + kSequenceSize)
                std::memcpy(&stamp.sequence, p + kStampSize, kSequenceSize);
            return stamp;
        }
    }
    return std::nullopt;
}

}  // namespace tarko::bots
