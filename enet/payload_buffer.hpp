#pragma once
// Payload storage of transport commands. Payloads of up to one datagram are
// held in fixed blocks recycled through free lists, so the hot receive and
// send paths rarely reach the allocator: 128-byte blocks for the small
// payloads that make up most game traffic, 1200-byte blocks for the rest;
// larger payloads (reassembled messages) get a heap array of exactly their
// size. The free lists keep as many blocks as busy rooms have queued at
// their peak (a burst in a room of 64 queues about 4,000 payloads; 2,048
// players in rooms of 16 keep tens of thousands of small ones queued), up to
// about 8 MiB of small and 19 MiB of large blocks.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarko::enet {

inline constexpr std::size_t kPayloadBlockSize = 1200;
inline constexpr std::size_t kPayloadPoolCapacity = 16384;
inline constexpr std::size_t kSmallPayloadBlockSize = 128;
inline constexpr std::size_t kSmallPayloadPoolCapacity = 65536;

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
    std::size_t footprint() const {
        switch (storage_) {
            case Storage::SmallBlock:
                return kSmallPayloadBlockSize;
            case Storage::Block:
                return kPayloadBlockSize;
            case Storage::Heap:
                break;
        }
        return size_;
    }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::span<std::uint8_t> span() { return {data_, size_}; }

private:
    void allocate(std::size_t size);
    void release();

    enum class Storage : std::uint8_t { Heap, SmallBlock, Block };

    std::uint8_t* data_ = nullptr;
    std::uint32_t size_ = 0;
    Storage storage_ = Storage::Heap;
};

// Number of blocks waiting in the calling thread's free list of 1200-byte
// blocks, and in its list of 128-byte blocks.
std::size_t payload_pool_free_blocks();
std::size_t payload_pool_free_small_blocks();

}  // namespace tarko::enet
