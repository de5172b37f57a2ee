#include "runtime/selector_http_loop.hpp"

#include <utility>

#include "runtime/sock_selector.hpp"

namespace server {

bool SelectorHttpLoop::watch(int fd, bool read, bool write, std::function<void()> ready) {
    return selector_.watch(static_cast<std::uint64_t>(fd), read, write,
                           [ready = std::move(ready)](std::uint64_t) { ready(); });
}

void SelectorHttpLoop::unwatch(int fd) {
    selector_.remove(static_cast<std::uint64_t>(fd));
}

}  // namespace server
