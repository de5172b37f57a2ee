#pragma once
// The peer ids of one port that no connection (complete or half-open) holds.
// Taking a given id, taking the id at a position (a random one, when the
// caller draws the position at random) and giving an id back are all O(1):
// a flood of handshakes costs no scan of the id space, however full it is.
// The ids 0xFFFE and 0xFFFF are never handed out: a connecting client puts
// them in its headers while it has no id yet.
//
// The free ids are a list with each id's place in it. Both start as "every
// id in order" without being written out: an entry counts as written once
// its bit is set, so a server costs no pass over 65,536 entries at start.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace tarko::enet {

class FreePeerIds {
public:
    static constexpr std::size_t kAssignable = 0xFFFE;

    FreePeerIds();

    bool is_free(std::uint16_t id) const { return position(id) != kTaken; }
    std::size_t free_count() const { return count_; }
    // False when `id` is taken already or never handed out.
    bool take(std::uint16_t id);
    // Takes the free id at `position` modulo the number of free ids; nothing
    // when none is free.
    std::optional<std::uint16_t> take_at(std::uint64_t position);
    // Gives back an id that was taken; anything else is ignored.
    void release(std::uint16_t id);

private:
    static constexpr std::uint16_t kTaken = 0xFFFF;

    std::uint16_t free_at(std::size_t index) const {
        return free_written_.test(index) ? free_[index] : static_cast<std::uint16_t>(index);
    }
    void set_free_at(std::size_t index, std::uint16_t id) {
        free_[index] = id;
        free_written_.set(index);
    }
    // The id's index in the list, kTaken when it is not free.
    std::uint16_t position(std::uint16_t id) const {
        if (position_written_.test(id))
            return position_[id];
        return id < kAssignable ? id : kTaken;
    }
    void set_position(std::uint16_t id, std::uint16_t index) {
        position_[id] = index;
        position_written_.set(id);
    }
    void remove_at(std::size_t index);

    std::size_t count_ = kAssignable;
    std::unique_ptr<std::uint16_t[]> free_;
    std::unique_ptr<std::uint16_t[]> position_;
    std::bitset<0x10000> free_written_;
    std::bitset<0x10000> position_written_;
};

}  // namespace tarko::enet
