#pragma once
// SIGTERM and SIGINT as a readable descriptor. Both are blocked for the
// process and read through a signalfd that the manager's selector watches,
// so a stop request ends the loop between two ticks instead of interrupting
// whatever the tick was doing.

#include <optional>

namespace server {

class StopSignals {
public:
    // Blocks SIGTERM and SIGINT for the calling thread (the only one) and
    // opens the descriptor; descriptor() is -1 when the platform refused.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int descriptor() const { return fd_; }
    // Reads what is pending: the number of the last stop signal, nothing
    // when none is.
    std::optional<int> take();

private:
    int fd_ = -1;
};

}  // namespace server
