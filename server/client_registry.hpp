#pragma once
// The connected clients of a process: the handler of each, in connection
// order, and how many are connected to a server of each role. The host owns
// the registry and through it the handlers; the roles read it to count
// clients and to find clients of any role.

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "server/client_handler.hpp"

namespace server {

class ClientRegistry {
public:
    ClientRegistry() = default;
    ClientRegistry(const ClientRegistry&) = delete;
    ClientRegistry& operator=(const ClientRegistry&) = delete;
    ~ClientRegistry();

    // Appends `handler`; a null handler is ignored.
    void add(std::unique_ptr<ClientHandler> handler);
    // Removes and destroys every entry that is `handler`; nothing happens for
    // a handler that is not registered. Must not be called from inside the
    // handler's own callbacks: schedule it with delay 0 instead.
    void remove(const ClientHandler* handler);
    // Removes and destroys every handler.
    void clear();

    // A handler being destroyed is no longer counted: its destructor may
    // look at the registry.
    std::size_t size() const { return handlers_.size(); }
    std::size_t count(ServerType role) const { return counts_[slot(role)]; }
    const std::vector<std::unique_ptr<ClientHandler>>& handlers() const { return handlers_; }

private:
    // Slot 0 counts handlers of a role outside the known three.
    static std::size_t slot(ServerType role);

    std::vector<std::unique_ptr<ClientHandler>> handlers_;
    std::array<std::size_t, 4> counts_{};
};

}  // namespace server
