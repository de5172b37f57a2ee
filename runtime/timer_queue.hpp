#pragma once
// The manager's timer queue: tasks with a due time in milliseconds since the
// manager started, kept as a min-heap. Due times are 64-bit, so a process that
// runs for months keeps its timers in order.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace server {

class TimerQueue {
public:
    using Task = std::function<void()>;

    void push(std::int64_t due_ms, Task task);

    // Removes and returns the task on top when its due time is less than
    // `elapsed_ms`; an empty task otherwise. Tasks due at the same time come
    // out in the order they were pushed.
    Task pop_due(std::int64_t elapsed_ms);

    // The due time on top, if any task waits.
    std::optional<std::int64_t> next_due() const {
        if (heap_.empty())
            return std::nullopt;
        return heap_.front().due_ms;
    }
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }

private:
    struct Entry {
        std::int64_t due_ms;
        std::uint64_t sequence;
        Task task;
    };
    static bool later(const Entry& a, const Entry& b);

    std::vector<Entry> heap_;
    std::uint64_t next_sequence_ = 0;
};

}  // namespace server
