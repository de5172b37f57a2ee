/*
 * Keeps the list of client handlers and the per-role counts in step. Handlers are taken out of the
 * list and the counts before they are destroyed, so a destructor that looks at the registry finds
 * it already updated.
 */
#include "server/client_registry.hpp"

#include <utility>

namespace server {

ClientRegistry::~ClientRegistry() {
    clear();
}

std::size_t ClientRegistry::slot(ServerType role) {
    switch (role) {
        case ServerType::NameServer:
        case ServerType::MasterServer:
        case ServerType::GameServer:
            return static_cast<std::size_t>(role);
    }
    // A role outside the enum must not index past the array.
    return 0;
}

void ClientRegistry::add(std::unique_ptr<ClientHandler> handler) {
    if (!handler)
        return;
    // The role is read before the move, which leaves handler null.
    ++counts_[slot(handler->role())];
    handlers_.push_back(std::move(handler));
}

void ClientRegistry::remove(const ClientHandler* handler) {
    // Moved out before they are destroyed.
    std::vector<std::unique_ptr<ClientHandler>> removed;
    for (auto it = handlers_.begin(); it != handlers_.end();) {
        if (it->get() == handler) {
            --counts_[slot((*it)->role())];
            removed.push_back(std::move(*it));
            it = handlers_.erase(it);
        } else {
            ++it;
        }
    }
}

void ClientRegistry::clear() {
    // The old handlers die when this local goes out of scope, after both members have been reset.
    auto removed = std::move(handlers_);
    handlers_.clear();
    counts_ = {};
}

}  // namespace server
