#pragma once
// The statistics a master server reports: per lobby of an application (the
// answer to a lobby statistics request and the event after authentication)
// and for the whole process (the periodic application statistics event).

#include <cstdint>
#include <optional>
#include <string_view>

#include "ser/value.hpp"

namespace server {

class App;
class ServerContext;

// Which lobbies of an application the statistics cover; unset means all.
struct LobbyStatisticsScope {
    std::optional<std::string_view> name;
    std::optional<std::uint8_t> type;
};

// Sets 213 (names), 212 (types), 228 (game entries) and 229 (actors in live
// games) for the live lobbies of `app` in the scope, in lobby order.
void add_lobby_statistics(const App& app, const LobbyStatisticsScope& scope,
                          tarko::ser::ParameterMap& parameters);

// The process-wide figures of the application statistics event: 228 game
// entries over all live applications, 229 game-server clients and 227
// master-server clients connected to the process.
tarko::ser::EventMessage application_statistics(ServerContext& manager);

}  // namespace server
