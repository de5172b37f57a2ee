#include "enet/payload_buffer.hpp"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace tarko::enet {
namespace {

// The process runs the transport on one thread; keeping the free lists per
// thread means benchmarks or tools with helper threads cannot race on them.
class BlockPool {
public:
    BlockPool(std::size_t block_size, std::size_t capacity)
        : block_size_(block_size), capacity_(capacity) {}
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    ~BlockPool() {
        for (auto* block : free_blocks_)
            delete[] block;
    }

    std::uint8_t* take() {
        // Filled by the caller: copied into, or zeroed when asked for zeros.
        if (free_blocks_.empty())
            return new std::uint8_t[block_size_];
        auto* block = free_blocks_.back();
        free_blocks_.pop_back();
        return block;
    }

    void give_back(std::uint8_t* block) {
        if (free_blocks_.size() >= capacity_) {
            delete[] block;
            return;
        }
        free_blocks_.push_back(block);
    }

    std::size_t free_blocks() const { return free_blocks_.size(); }

private:
    std::size_t block_size_;
    std::size_t capacity_;
    std::vector<std::uint8_t*> free_blocks_;
};

BlockPool& small_pool() {
    thread_local BlockPool instance(kSmallPayloadBlockSize, kSmallPayloadPoolCapacity);
    return instance;
}

BlockPool& pool() {
    thread_local BlockPool instance(kPayloadBlockSize, kPayloadPoolCapacity);
    return instance;
}

}  // namespace

std::size_t payload_pool_free_blocks() {
    return pool().free_blocks();
}

std::size_t payload_pool_free_small_blocks() {
    return small_pool().free_blocks();
}

PayloadBuffer::PayloadBuffer(std::size_t size) {
    allocate(size);
    if (storage_ != Storage::Heap)
        std::memset(data_, 0, size);
}

PayloadBuffer::PayloadBuffer(std::span<const std::uint8_t> bytes) {
    allocate(bytes.size());
    if (!bytes.empty())
        std::memcpy(data_, bytes.data(), bytes.size());
}

void PayloadBuffer::allocate(std::size_t size) {
    size_ = static_cast<std::uint32_t>(size);
    if (size == 0)
        return;
    if (size <= kSmallPayloadBlockSize) {
        data_ = small_pool().take();
        storage_ = Storage::SmallBlock;
    } else if (size <= kPayloadBlockSize) {
        data_ = pool().take();
        storage_ = Storage::Block;
    } else {
        data_ = new std::uint8_t[size]();
    }
}

PayloadBuffer::PayloadBuffer(const PayloadBuffer& other) : PayloadBuffer(other.span()) {}

PayloadBuffer::PayloadBuffer(PayloadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      storage_(std::exchange(other.storage_, Storage::Heap)) {}

PayloadBuffer& PayloadBuffer::operator=(const PayloadBuffer& other) {
    // The copy is made before the old storage is released, so this buffer keeps its contents if
    // the allocation throws.
    if (this != &other)
        *this = PayloadBuffer(other);
    return *this;
}

PayloadBuffer& PayloadBuffer::operator=(PayloadBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        storage_ = std::exchange(other.storage_, Storage::Heap);
    }
    return *this;
}

PayloadBuffer::~PayloadBuffer() {
    release();
}

void PayloadBuffer::release() {
    if (data_ == nullptr)
        return;
    switch (storage_) {
        case Storage::SmallBlock:
            small_pool().give_back(data_);
            break;
        case Storage::Block:
            pool().give_back(data_);
            break;
        case Storage::Heap:
            delete[] data_;
            break;
    }
    data_ = nullptr;
    size_ = 0;
    storage_ = Storage::Heap;
}

}  // namespace tarko::enet
