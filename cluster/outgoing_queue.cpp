/*
 * Keeps the records in a deque where the slot at index i has the sequence number first_sequence_ +
 * i. The map of pending updates holds these numbers, not indexes, so they stay right while the
 * front is popped. Dropped game records remain as dead slots until they reach the front, so live_
 * tells how many wait.
 */
#include "cluster/outgoing_queue.hpp"

#include <utility>

namespace server::cluster {

std::optional<RecordKind> OutgoingQueue::push(RecordKind kind, std::string game_key,
                                              tarko::ser::Bytes frame) {
    const std::uint64_t sequence = first_sequence_ + entries_.size();
    if (kind == RecordKind::GameUpdate) {
        if (const auto it = pending_updates_.find(game_key); it != pending_updates_.end()) {
            // With first_sequence_ 10 and the update queued as 12, the frame at index 2 is
            // replaced and keeps its turn.
            entries_[it->second - first_sequence_].frame = std::move(frame);
            ++folded_;
            return std::nullopt;
        }
        pending_updates_.emplace(game_key, sequence);
    } else if (kind == RecordKind::GameRemoved) {
        // A later update must not fold into one sent before the removal.
        pending_updates_.erase(game_key);
    }
    entries_.push_back(Entry{kind, std::move(game_key), std::move(frame), true});
    ++live_;
    // One push adds one record, so one drop restores the bound; with a limit of 0 the new record
    // itself goes.
    if (live_ > limit_)
        return drop_front();
    return std::nullopt;
}

const OutgoingQueue::Entry& OutgoingQueue::front() {
    skip_dead();
    return entries_.front();
}

void OutgoingQueue::pop() {
    skip_dead();
    if (entries_.empty())
        return;
    forget_update(entries_.front(), first_sequence_);
    entries_.pop_front();
    ++first_sequence_;
    --live_;
}

void OutgoingQueue::drop_game_records() {
    for (auto& entry : entries_) {
        if (entry.live &&
            (entry.kind == RecordKind::GameUpdate || entry.kind == RecordKind::GameRemoved)) {
            entry.live = false;
            entry.frame = {};
            --live_;
        }
    }
    // Otherwise a later update would fold into a dead slot and never be sent.
    pending_updates_.clear();
    skip_dead();
}

void OutgoingQueue::skip_dead() {
    while (!entries_.empty() && !entries_.front().live) {
        entries_.pop_front();
        ++first_sequence_;
    }
}

void OutgoingQueue::forget_update(const Entry& entry, std::uint64_t sequence) {
    if (entry.kind != RecordKind::GameUpdate)
        return;
    const auto it = pending_updates_.find(entry.game_key);
    // With an update at 3, a removal at 4 and an update at 5, popping 3 must leave the map's entry
    // for 5.
    if (it != pending_updates_.end() && it->second == sequence)
        pending_updates_.erase(it);
}

std::optional<RecordKind> OutgoingQueue::drop_front() {
    skip_dead();
    if (entries_.empty())
        return std::nullopt;
    const RecordKind kind = entries_.front().kind;
    pop();
    ++dropped_[static_cast<int>(kind)];
    return kind;
}

}  // namespace server::cluster
