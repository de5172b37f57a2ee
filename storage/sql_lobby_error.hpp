#pragma once
// Raised when an SQL lobby's query database cannot be set up. The lobby is
// then not created, and the client whose request created it is disconnected.

#include <stdexcept>
#include <string>

namespace server {

class SqlLobbyError : public std::runtime_error {
public:
    explicit SqlLobbyError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace server
