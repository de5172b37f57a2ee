#include "enet/keyed_hash.hpp"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

namespace tarko::enet {
namespace {

std::uint64_t load_le64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

struct State {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        round();
        v0 ^= m;
    }
};

}  // namespace

KeyedHash KeyedHash::random() {
    Key key{};
    auto* bytes = reinterpret_cast<std::uint8_t*>(key.data());
    std::size_t filled = 0;
    while (filled < sizeof(key)) {
        const auto got = ::getrandom(bytes + filled, sizeof(key) - filled, 0);
        if (got <= 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    // getrandom does not fail on Linux once the pool is ready; should it,
    // the standard random device still beats a fixed key.
    if (filled < sizeof(key)) {
        std::random_device device;
        for (auto& word : key)
            word = (std::uint64_t{device()} << 32) | device();
    }
    return KeyedHash(key);
}

std::uint64_t KeyedHash::operator()(std::span<const std::uint8_t> data) const {
    State s{key_[0] ^ 0x736f6d6570736575ULL, key_[1] ^ 0x646f72616e646f6dULL,
            key_[0] ^ 0x6c7967656e657261ULL, key_[1] ^ 0x7465646279746573ULL};
    const std::size_t whole = data.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8)
        s.compress(load_le64(data.data() + i));
    std::uint64_t last = std::uint64_t{data.size() & 0xFF} << 56;
    for (std::size_t i = whole; i < data.size(); ++i)
        last |= std::uint64_t{data[i]} << (8 * (i - whole));
    s.compress(last);
    s.v2 ^= 0xFF;
    for (int i = 0; i < 4; ++i)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

HashInput& HashInput::add(std::span<const std::uint8_t> bytes) {
    const std::size_t n = std::min(bytes.size(), data_.size() - size_);
    std::memcpy(data_.data() + size_, bytes.data(), n);
    size_ += n;
    return *this;
}

HashInput& HashInput::add(std::uint32_t value) {
    const std::uint8_t bytes[4] = {
        static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
    return add(bytes);
}

HashInput& HashInput::add(std::uint16_t value) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8),
                                   static_cast<std::uint8_t>(value)};
    return add(bytes);
}

}  // namespace tarko::enet
