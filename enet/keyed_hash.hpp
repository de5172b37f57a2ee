#pragma once
// SipHash-2-4 (Aumasson and Bernstein, 2012): a hash keyed with a 128-bit
// secret, so that its outputs cannot be predicted, nor inputs with equal
// outputs found, by anyone who does not hold the key. The transport uses it
// for what an off-path sender must not guess (the values it puts into a
// handshake reply) and to place attacker-chosen addresses in hash tables.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarko::enet {

class KeyedHash {
public:
    using Key = std::array<std::uint64_t, 2>;

    explicit KeyedHash(Key key) : key_(key) {}
    // A key drawn from the kernel's random source.
    static KeyedHash random();

    std::uint64_t operator()(std::span<const std::uint8_t> data) const;

private:
    Key key_;
};

// Bytes appended in order, then hashed: the input of one keyed hash.
class HashInput {
public:
    HashInput& add(std::span<const std::uint8_t> bytes);
    HashInput& add(std::uint32_t value);
    HashInput& add(std::uint16_t value);
    std::span<const std::uint8_t> bytes() const { return {data_.data(), size_}; }

private:
    std::array<std::uint8_t, 64> data_{};
    std::size_t size_ = 0;
};

}  // namespace tarko::enet
