/*
 * Keeps a vector in heap order by due time, with a push counter breaking ties, since heap
 * operations alone do not preserve the order of equal keys.
 */
#include "runtime/timer_queue.hpp"

#include <algorithm>
#include <utility>

namespace server {

// Standard heaps put the largest element on top; comparing in reverse puts the earliest there.
bool TimerQueue::later(const Entry& a, const Entry& b) {
    if (a.due_ms != b.due_ms)
        return a.due_ms > b.due_ms;
    return a.sequence > b.sequence;
}

void TimerQueue::push(std::int64_t due_ms, Task task) {
    heap_.push_back(Entry{due_ms, next_sequence_++, std::move(task)});
    std::push_heap(heap_.begin(), heap_.end(), later);
}

TimerQueue::Task TimerQueue::pop_due(std::int64_t elapsed_ms) {
    if (heap_.empty() || heap_.front().due_ms >= elapsed_ms)
        return {};
    std::pop_heap(heap_.begin(), heap_.end(), later);
    Task task = std::move(heap_.back().task);
    heap_.pop_back();
    return task;
}

}  // namespace server
