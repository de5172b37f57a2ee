#pragma once
// The claims of tokens as the top process of a machine decides them, and the
// claims a child has asked its parent about. A token is claimed once: the
// first claim wins and every later one within kTokenClaimLifetimeMs loses
// (by then every copy of its record has expired everywhere).

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace server {

class TokenClaims {
public:
    using Answer = std::function<void(bool granted)>;

    // Records a claim of `token` at `now_ms`; false when it was claimed (or
    // heard of as spent) before and is still remembered.
    bool claim(std::string_view token, std::int64_t now_ms);
    // Another process spent `token`: later claims here lose.
    void remember(std::string_view token, std::int64_t now_ms);
    bool claimed(std::string_view token, std::int64_t now_ms);
    std::size_t remembered() const { return claimed_.size(); }

    // A child's side: a claim sent to the parent, answered by `answer` once
    // the parent's answer with the returned id arrives.
    std::int64_t await_answer(Answer answer);
    // The parent answered the claim `id` (an unknown id is ignored).
    void answered(std::int64_t id, bool granted);
    // The parent is gone: every claim still waiting loses.
    void refuse_waiting();
    std::size_t waiting() const { return waiting_.size(); }

private:
    void forget_old(std::int64_t now_ms);

    std::unordered_set<std::string> claimed_;
    // In claiming order, which is also the order they are forgotten in.
    std::deque<std::pair<std::int64_t, std::string>> by_age_;
    std::unordered_map<std::int64_t, Answer> waiting_;
    std::int64_t next_id_ = 1;
};

}  // namespace server
