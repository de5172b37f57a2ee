#pragma once
// The scope of the platform's socket runtime: created first in `main`,
// stopped last. Linux needs no runtime start, so starting is a no-op; stopping
// flushes both output streams, so that the last log lines and messages are
// out before the process ends.

namespace server {

class SocketRuntime {
public:
    SocketRuntime() = default;
    SocketRuntime(const SocketRuntime&) = delete;
    SocketRuntime& operator=(const SocketRuntime&) = delete;
    ~SocketRuntime() { stop(); }

    // Flushes standard output and standard error. Only the first call does
    // anything, so an early stop before `return` is safe.
    void stop();

private:
    bool stopped_ = false;
};

}  // namespace server
