#include "runtime/socket_runtime.hpp"

#include <cstdio>
#include <iostream>

namespace server {

void SocketRuntime::stop() {
    if (stopped_)
        return;
    stopped_ = true;
    std::cout.flush();
    std::fflush(stdout);
    std::cerr.flush();
    std::fflush(stderr);
}

}  // namespace server
