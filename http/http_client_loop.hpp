#pragma once
// What the outbound HTTP client needs of the loop that drives it: a way to
// have a socket watched for readability and/or writability. The server
// manager implements it on its socket selector; the client runs its timers
// from the loop's tick (HttpClient::service).

#include <functional>

namespace server {

class HttpClientLoop {
public:
    virtual ~HttpClientLoop() = default;

    // Starts watching `fd`, or changes how it is watched: `ready` runs on the
    // loop's thread when the socket is readable (with `read`), writable (with
    // `write`), hung up or failed. Replaces an earlier watch of the same
    // descriptor. False when the loop refuses the socket.
    virtual bool watch(int fd, bool read, bool write, std::function<void()> ready) = 0;
    // Stops watching `fd`; nothing happens for a descriptor not watched.
    virtual void unwatch(int fd) = 0;
};

}  // namespace server
