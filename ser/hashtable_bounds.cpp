#include "ser/hashtable_bounds.hpp"

#include <algorithm>

namespace tarko::ser {

namespace {

// Other bucket counts tried when growth gathered keys: a sender who targets
// all of them at once needs hashes congruent modulo their product, which
// 64 bits cannot hold for any table big enough to matter.
constexpr int kRelayoutAttempts = 8;

void spread_gathered_keys(Hashtable& table) {
    for (int attempt = 0; attempt < kRelayoutAttempts; ++attempt) {
        if (longest_bucket(table) <= kMaxKeysPerBucket) {
            return;
        }
        table.rehash(table.bucket_count() + 1);
    }
}

}  // namespace

std::size_t longest_bucket(const Hashtable& table) {
    std::size_t longest = 0;
    for (std::size_t bucket = 0; bucket < table.bucket_count(); ++bucket) {
        longest = std::max(longest, table.bucket_size(bucket));
    }
    return longest;
}

bool insert_bounded(Hashtable& table, Value&& key, Value&& value, RepeatedKey repeated) {
    // A table with fewer keys than the cap has no full bucket: most tables
    // skip the extra hash and walk.
    if (table.size() >= kMaxKeysPerBucket &&
        table.bucket_size(table.bucket(key)) >= kMaxKeysPerBucket) {
        const auto found = table.find(key);
        if (found == table.end()) {
            return false;
        }
        if (repeated == RepeatedKey::KeepLast) {
            found->second = std::move(value);
        }
        return true;
    }
    const std::size_t buckets_before = table.bucket_count();
    if (repeated == RepeatedKey::KeepLast) {
        table.insert_or_assign(std::move(key), std::move(value));
    } else {
        table.try_emplace(std::move(key), std::move(value));
    }
    if (table.bucket_count() != buckets_before) {
        spread_gathered_keys(table);
    }
    return true;
}

void TableEdit::remember(const Value& key) {
    const auto found = table_.find(key);
    before_.emplace_back(
        key, found == table_.end() ? std::nullopt : std::optional<Value>(found->second));
}

bool TableEdit::assign(const Value& key, const Value& value) {
    remember(key);
    if (!insert_bounded(table_, Value(key), Value(value), RepeatedKey::KeepLast)) {
        before_.pop_back();
        return false;
    }
    return true;
}

void TableEdit::erase(const Value& key) {
    remember(key);
    table_.erase(key);
}

void TableEdit::undo() {
    // Newest first, so a key touched twice ends with its oldest value; the
    // keys put back are the ones the table held, so no bucket can overfill.
    for (auto it = before_.rbegin(); it != before_.rend(); ++it) {
        if (it->second) {
            table_.insert_or_assign(it->first, *it->second);
        } else {
            table_.erase(it->first);
        }
    }
    before_.clear();
}

}  // namespace tarko::ser
