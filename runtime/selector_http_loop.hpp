#pragma once
// The loop of the outbound HTTP client on the process's socket selector.

#include "http/http_client_loop.hpp"

namespace server {

class SockSelector;

class SelectorHttpLoop final : public HttpClientLoop {
public:
    explicit SelectorHttpLoop(SockSelector& selector) : selector_(selector) {}

    bool watch(int fd, bool read, bool write, std::function<void()> ready) override;
    void unwatch(int fd) override;

private:
    SockSelector& selector_;
};

}  // namespace server
