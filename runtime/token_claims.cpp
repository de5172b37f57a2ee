#include "runtime/token_claims.hpp"

#include <vector>

#include "server/world/persistent_store.hpp"

namespace server {

bool TokenClaims::claim(std::string_view token, std::int64_t now_ms) {
    forget_old(now_ms);
    auto [it, inserted] = claimed_.emplace(token);
    if (!inserted)
        return false;
    by_age_.emplace_back(now_ms, *it);
    return true;
}

void TokenClaims::remember(std::string_view token, std::int64_t now_ms) {
    claim(token, now_ms);
}

bool TokenClaims::claimed(std::string_view token, std::int64_t now_ms) {
    forget_old(now_ms);
    return claimed_.contains(std::string(token));
}

void TokenClaims::forget_old(std::int64_t now_ms) {
    while (!by_age_.empty() && now_ms - by_age_.front().first >= kTokenClaimLifetimeMs) {
        claimed_.erase(by_age_.front().second);
        by_age_.pop_front();
    }
}

std::int64_t TokenClaims::await_answer(Answer answer) {
    const std::int64_t id = next_id_++;
    waiting_.emplace(id, std::move(answer));
    return id;
}

void TokenClaims::answered(std::int64_t id, bool granted) {
    const auto it = waiting_.find(id);
    if (it == waiting_.end())
        return;
    Answer answer = std::move(it->second);
    waiting_.erase(it);
    answer(granted);
}

void TokenClaims::refuse_waiting() {
    // Moved out first: an answer may start another claim.
    std::vector<Answer> refused;
    for (auto& [id, answer] : waiting_)
        refused.push_back(std::move(answer));
    waiting_.clear();
    for (auto& answer : refused)
        answer(false);
}

}  // namespace server
