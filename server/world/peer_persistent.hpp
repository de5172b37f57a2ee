#pragma once
// The authenticated record of a client: who it is, for which application, and
// where it is headed. It travels from the name server to the master server
// and on to the game server by token, waiting in the manager's store between
// two connections.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace server {

class App;
class Game;

// Where the client is headed. The texts view the owning record's
// `location_storage`.
struct GameLocation {
    std::string_view app_id;
    std::string_view app_version;
    std::string_view lobby_name;
    std::uint8_t lobby_type = 0;
    std::string_view game_id;
    std::string_view address;  // public address of the hosting game server
};

class PeerPersistent {
public:
    PeerPersistent() = default;
    // The location views its own storage, so the record stays where it was
    // made: it moves only behind a unique_ptr.
    PeerPersistent(const PeerPersistent&) = delete;
    PeerPersistent& operator=(const PeerPersistent&) = delete;
    ~PeerPersistent();

    // Copies the location's texts into `location_storage` and points the
    // views at the copies. `location` may view this record's own storage.
    void assign_location(const GameLocation& location);

    GameLocation location;
    std::string location_storage;
    // Keeps a game created on the master server alive until a game server
    // opens it.
    std::shared_ptr<Game> pending_game;
    std::shared_ptr<App> app;
    std::string user_id;
    std::string token;
};

inline constexpr std::size_t kTokenLength = 32;
inline constexpr std::size_t kUserIdLength = 32;

// 32 characters drawn uniformly from [0-9A-Za-z] with the non-deterministic
// source.
std::string make_token();
// 32 upper-case hexadecimal characters from the process's Mersenne Twister,
// seeded once from the non-deterministic source.
std::string random_user_id();

}  // namespace server
