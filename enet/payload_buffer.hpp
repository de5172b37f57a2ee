#pragma once
// Payload storage of transport commands. Payloads of up to one datagram are
// held in fixed 1200-byte blocks recycled through a free list, so the hot
// receive and send paths rarely reach the allocator; larger payloads
// (reassembled messages) get a heap array of exactly their size. The free
// list keeps as many blocks as a busy room has queued at its peak (a burst
// in a room of 64 queues about 4,000), up to its capacity of about 19 MiB.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarko::enet {

inline constexpr std::size_t kPayloadBlockSize = 1200;
inline constexpr std::size_t kPayloadPoolCapacity = 16384;

class PayloadBuffer {
public:
    PayloadBuffer() = default;
    // `size` zero bytes.
    explicit PayloadBuffer(std::size_t size);
    explicit PayloadBuffer(std::span<const std::uint8_t> bytes);
    PayloadBuffer(const PayloadBuffer& other);
    PayloadBuffer(PayloadBuffer&& other) noexcept;
    PayloadBuffer& operator=(const PayloadBuffer& other);
    PayloadBuffer& operator=(PayloadBuffer&& other) noexcept;
    ~PayloadBuffer();

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Bytes of memory this payload keeps alive (a whole block when pooled).
    std::size_t footprint() const { return pooled_ ? kPayloadBlockSize : size_; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::span<std::uint8_t> span() { return {data_, size_}; }

private:
    void allocate(std::size_t size);
    void release();

    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    bool pooled_ = false;
};

// Number of blocks waiting in the free list of the calling thread.
std::size_t payload_pool_free_blocks();

}  // namespace tarko::enet
