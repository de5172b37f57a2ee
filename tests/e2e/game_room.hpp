#pragma once
// A server whose game server admits clients unsolicited, and rooms of
// GameClients in it: the fixture of the game-server end-to-end tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "game_client.hpp"
#include "server_process.hpp"

namespace tarko::e2e {

// The config of three_role_config with the game server's unsolicited entry
// switched as asked.
std::string game_config(std::uint16_t name_port, std::uint16_t master_port, std::uint16_t game_port,
                        bool allow_unsolicited);

class GameServerUnderTest {
public:
    // `extra_config` is appended to the config file (for example an HTTP
    // block).
    explicit GameServerUnderTest(bool allow_unsolicited = true,
                                 const std::string& extra_config = {});

    bool started() { return process_.wait_for_line("Listening on UDP ports").has_value(); }
    std::uint16_t name_port() const { return ports_[0]; }
    std::uint16_t master_port() const { return ports_[1]; }
    std::uint16_t game_port() const { return ports_[2]; }
    ServerProcess& process() { return process_; }

    // A client that entered `game_id` (the first one creates it); null when
    // anything failed (the test has then failed already).
    std::unique_ptr<GameClient> enter(const std::string& game_id, ser::ParameterMap extra = {},
                                      std::uint8_t protocol_minor = 8,
                                      const std::string& user_id = {});

private:
    std::vector<std::uint16_t> ports_;
    ServerProcess process_;
};

// A hashtable value from key/value pairs.
ser::Value table(std::initializer_list<std::pair<ser::Value, ser::Value>> entries);

// The int32[] under `key`, empty when absent.
std::vector<std::int32_t> numbers_of(const ser::ParameterMap& parameters, std::uint8_t key);

}  // namespace tarko::e2e
