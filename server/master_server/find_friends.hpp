#pragma once
// Finding friends: which of a list of user ids are connected to this process
// and in which game each of them is.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace server {

class App;
class ServerContext;

// Option bits: leave out the game of a friend who is not an actor in it, a
// game that is not visible, a game that is not open.
namespace find_friends_options {
inline constexpr std::int32_t kOnlyWhenJoined = 0x1;
inline constexpr std::int32_t kOnlyVisible = 0x2;
inline constexpr std::int32_t kOnlyOpen = 0x4;
}  // namespace find_friends_options

struct FriendsFound {
    std::vector<bool> online;
    // The game of each friend, empty when offline or not reportable.
    std::vector<std::string> game_ids;
};

// Looks each of `user_ids` up among the connected clients of the process,
// any role, in connection order (the first client with that user id counts)
// that are authenticated for the application `app` (any version). Nothing is created, registered or
// announced on the way.
FriendsFound find_friends(ServerContext& manager, const App& app,
                          std::span<const std::string> user_ids, std::int32_t options);

}  // namespace server
