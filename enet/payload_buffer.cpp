/*
 * Gives each payload its storage and takes it back. Sizes from 1 to 1200 use a block from the
 * calling thread's pool, larger ones an array of their own, and size 0 no memory at all; pooled_
 * records which, so that release hands the memory back the right way. Each buffer is the sole
 * owner of its bytes: a copy duplicates them and a move leaves the source empty.
 */
#include "enet/payload_buffer.hpp"

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace tarko::enet {
namespace {

// The process runs the transport on one thread; keeping the free list per
// thread means benchmarks or tools with helper threads cannot race on it.
struct BlockPool {
    std::vector<std::uint8_t*> free_blocks;

    ~BlockPool() {
        for (auto* block : free_blocks)
            delete[] block;
    }

    std::uint8_t* take() {
        // Filled by the caller: copied into, or zeroed when asked for zeros.
        if (free_blocks.empty())
            return new std::uint8_t[kPayloadBlockSize];
        auto* block = free_blocks.back();
        free_blocks.pop_back();
        return block;
    }

    void give_back(std::uint8_t* block) {
        // Beyond the capacity, blocks go back to the heap, so a burst cannot make the list grow
        // without limit.
        if (free_blocks.size() >= kPayloadPoolCapacity) {
            delete[] block;
            return;
        }
        free_blocks.push_back(block);
    }
};

BlockPool& pool() {
    thread_local BlockPool instance;
    return instance;
}

}  // namespace

std::size_t payload_pool_free_blocks() {
    return pool().free_blocks.size();
}

PayloadBuffer::PayloadBuffer(std::size_t size) {
    allocate(size);
    // A recycled block still holds its last payload's bytes, whereas allocate already zeroes the
    // larger arrays.
    if (pooled_)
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
    if (size <= kPayloadBlockSize) {
        data_ = pool().take();
        pooled_ = true;
    } else {
        data_ = new std::uint8_t[size]();
    }
}

PayloadBuffer::PayloadBuffer(const PayloadBuffer& other) : PayloadBuffer(other.span()) {}

PayloadBuffer::PayloadBuffer(PayloadBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      pooled_(std::exchange(other.pooled_, false)) {}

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
        pooled_ = std::exchange(other.pooled_, false);
    }
    return *this;
}

PayloadBuffer::~PayloadBuffer() {
    release();
}

void PayloadBuffer::release() {
    if (data_ == nullptr)
        return;
    if (pooled_) {
        // The block joins the list of the thread that releases it, which need not be the one that
        // took it.
        pool().give_back(data_);
    } else {
        delete[] data_;
    }
    data_ = nullptr;
    size_ = 0;
    pooled_ = false;
}

}  // namespace tarko::enet
