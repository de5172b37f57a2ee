#pragma once
// The peer ids of one port that no connection (complete or half-open) holds.
// Taking a given id, taking the id at a position (a random one, when the
// caller draws the position at random) and giving an id back are all O(1):
// a flood of handshakes costs no scan of the id space, however full it is.
// The ids 0xFFFE and 0xFFFF are never handed out: a connecting client puts
// them in its headers while it has no id yet.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarko::enet {

class FreePeerIds {
public:
    static constexpr std::size_t kAssignable = 0xFFFE;

    FreePeerIds();

    bool is_free(std::uint16_t id) const;
    std::size_t free_count() const { return free_.size(); }
    // False when `id` is taken already or never handed out.
    bool take(std::uint16_t id);
    // Takes the free id at `position` modulo the number of free ids; nothing
    // when none is free.
    std::optional<std::uint16_t> take_at(std::uint64_t position);
    // Gives back an id that was taken; anything else is ignored.
    void release(std::uint16_t id);

private:
    static constexpr std::uint16_t kTaken = 0xFFFF;

    void remove_at(std::size_t index);

    std::vector<std::uint16_t> free_;
    // For a free id, its index in `free_`; kTaken otherwise. Never a valid
    // index: at most 0xFFFE ids are free.
    std::vector<std::uint16_t> position_;
};

}  // namespace tarko::enet
