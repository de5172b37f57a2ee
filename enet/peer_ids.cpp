#include "enet/peer_ids.hpp"

namespace tarko::enet {

FreePeerIds::FreePeerIds() : position_(0x10000, kTaken) {
    free_.reserve(kAssignable);
    for (std::uint32_t id = 0; id < kAssignable; ++id) {
        position_[id] = static_cast<std::uint16_t>(free_.size());
        free_.push_back(static_cast<std::uint16_t>(id));
    }
}

bool FreePeerIds::is_free(std::uint16_t id) const {
    return position_[id] != kTaken;
}

void FreePeerIds::remove_at(std::size_t index) {
    const std::uint16_t id = free_[index];
    const std::uint16_t last = free_.back();
    free_[index] = last;
    position_[last] = static_cast<std::uint16_t>(index);
    free_.pop_back();
    position_[id] = kTaken;
}

bool FreePeerIds::take(std::uint16_t id) {
    if (!is_free(id))
        return false;
    remove_at(position_[id]);
    return true;
}

std::optional<std::uint16_t> FreePeerIds::take_at(std::uint64_t position) {
    if (free_.empty())
        return std::nullopt;
    const std::size_t index = static_cast<std::size_t>(position % free_.size());
    const std::uint16_t id = free_[index];
    remove_at(index);
    return id;
}

void FreePeerIds::release(std::uint16_t id) {
    if (id >= kAssignable || is_free(id))
        return;
    position_[id] = static_cast<std::uint16_t>(free_.size());
    free_.push_back(id);
}

}  // namespace tarko::enet
