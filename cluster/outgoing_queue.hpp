#pragma once
// Records waiting to be published on the cluster channel, in order, with a
// bound. While Redis is slow or away, updates of one game replace each other
// in the queue (each carries the game's whole lobby view, so the newest says
// everything); when the bound is reached anyway the oldest record goes, and
// the caller learns which kind it was so that a lost client record is never
// silent.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

#include "ser/value.hpp"

namespace server::cluster {

enum class RecordKind : std::uint8_t { GameUpdate, GameRemoved, Client, Control };

class OutgoingQueue {
public:
    struct Entry {
        RecordKind kind = RecordKind::Control;
        std::string game_key;  // game records only
        tarko::ser::Bytes frame;
        bool live = true;  // false: taken out by drop_game_records
    };

    explicit OutgoingQueue(std::size_t limit) : limit_(limit) {}

    // Queues `frame`. A game update for a game whose earlier update still
    // waits takes that update's place (returns nullopt). Otherwise, when the
    // queue is over its bound, the oldest record is dropped and its kind
    // returned.
    std::optional<RecordKind> push(RecordKind kind, std::string game_key, tarko::ser::Bytes frame);

    bool empty() const { return live_ == 0; }
    std::size_t size() const { return live_; }
    // The oldest waiting record; only when not empty.
    const Entry& front();
    void pop();
    // Drops every waiting game record: a full state about to be queued
    // replaces them. Client and control records stay.
    void drop_game_records();

    std::uint64_t folded() const { return folded_; }
    std::uint64_t dropped(RecordKind kind) const { return dropped_[static_cast<int>(kind)]; }

private:
    void skip_dead();
    void forget_update(const Entry& entry, std::uint64_t sequence);
    std::optional<RecordKind> drop_front();

    std::size_t limit_;
    std::deque<Entry> entries_;
    // Sequence number of entries_.front().
    std::uint64_t first_sequence_ = 0;
    std::size_t live_ = 0;
    // The queued update of each game, by sequence number.
    std::unordered_map<std::string, std::uint64_t> pending_updates_;
    std::uint64_t folded_ = 0;
    std::uint64_t dropped_[4] = {};
};

}  // namespace server::cluster
