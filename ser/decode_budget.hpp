#pragma once
// What decoding one input may cost beyond reading it, in proportion to the
// input's size.
//
// Reading is linear by construction, but two things a decoder does are not
// bounded by the bytes it reads: the memory it sets aside from counts that
// the sender declares (each nested container could otherwise reserve against
// the same remaining input again), and the hashing and comparing of
// hashtable keys (a key nested in a key is hashed once per level). Both draw
// on this budget; a decoder refuses the input once a draw does not fit, so no
// input, however crafted, costs more than a fixed multiple of its size.

#include <cstddef>

namespace tarko::ser {

class DecodeBudget {
public:
    // Memory per input byte. The densest well-formed inputs come near 100:
    // an array of empty hashtables spends a slot and a table on every byte.
    static constexpr std::size_t kMemoryPerInputByte = 128;
    // Key bytes hashed, per input byte. A table's keys are hashed twice each,
    // and keys are only a part of the input; only keys nested in keys are
    // hashed again for every level.
    static constexpr std::size_t kKeyWorkPerInputByte = 4;
    // Small inputs get the budget of this size, so that a short message of
    // dense values is never refused.
    static constexpr std::size_t kFloorInputSize = 1024;

    explicit DecodeBudget(std::size_t input_size) noexcept
        : memory_left_(scaled(input_size, kMemoryPerInputByte)),
          key_work_left_(scaled(input_size, kKeyWorkPerInputByte)) {}

    // Takes `bytes` of memory from the budget; false, taking nothing, when
    // fewer are left.
    [[nodiscard]] bool spend_memory(std::size_t bytes) noexcept {
        return spend(memory_left_, bytes);
    }
    // Takes `bytes` of key hashing; false when fewer are left.
    [[nodiscard]] bool spend_key_work(std::size_t bytes) noexcept {
        return spend(key_work_left_, bytes);
    }

    std::size_t memory_left() const noexcept { return memory_left_; }

private:
    static std::size_t scaled(std::size_t input_size, std::size_t factor) noexcept {
        return (input_size < kFloorInputSize ? kFloorInputSize : input_size) * factor;
    }
    static bool spend(std::size_t& left, std::size_t bytes) noexcept {
        if (bytes > left) {
            return false;
        }
        left -= bytes;
        return true;
    }

    std::size_t memory_left_;
    std::size_t key_work_left_;
};

}  // namespace tarko::ser
