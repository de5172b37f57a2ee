#include "enet/peer_ids.hpp"

namespace tarko::enet {

// Left unwritten on purpose: an entry is read only once its bit says it was
// written.
FreePeerIds::FreePeerIds()
    : free_(new std::uint16_t[kAssignable]), position_(new std::uint16_t[0x10000]) {}

void FreePeerIds::remove_at(std::size_t index) {
    const std::uint16_t id = free_at(index);
    const std::uint16_t last = free_at(count_ - 1);
    set_free_at(index, last);
    set_position(last, static_cast<std::uint16_t>(index));
    --count_;
    set_position(id, kTaken);
}

bool FreePeerIds::take(std::uint16_t id) {
    const std::uint16_t index = position(id);
    if (index == kTaken)
        return false;
    remove_at(index);
    return true;
}

std::optional<std::uint16_t> FreePeerIds::take_at(std::uint64_t position) {
    if (count_ == 0)
        return std::nullopt;
    const std::size_t index = static_cast<std::size_t>(position % count_);
    const std::uint16_t id = free_at(index);
    remove_at(index);
    return id;
}

void FreePeerIds::release(std::uint16_t id) {
    if (id >= kAssignable || is_free(id))
        return;
    set_free_at(count_, id);
    set_position(id, static_cast<std::uint16_t>(count_));
    ++count_;
}

}  // namespace tarko::enet
