#pragma once
// A player's road through a deployment, the way a real client walks it: one
// connection per server, Init for its protocol (GpBinaryV18 or V16), the key
// exchange first when it encrypts, then its requests (every one encrypted
// when it encrypts). Responses and events are kept apart, so a check can
// wait for one while the other keeps arriving. Every wait is bounded by
// kPatience or the given limit.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "deployment.hpp"
#include "ser/message.hpp"
#include "server/world/event_cache.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"
#include "test_client.hpp"

namespace tarko::e2e {

// The well-known game property keys, the receiver groups and cache options
// of raised events, the SQL lobby's type.
namespace game_key = ::server::game_keys;
namespace receivers = ::server::receiver_group;
namespace cache = ::server::cache_option;
using ::server::kSqlLobbyType;

struct ClientKind {
    const char* name;
    const char* tag;              // for the names of its users and rooms
    std::uint8_t protocol_minor;  // 8: GpBinaryV18, 6: GpBinaryV16
    bool encrypted;
};

inline constexpr ClientKind kV18{"V18", "v18", 8, false};
inline constexpr ClientKind kV18Encrypted{"V18 encrypted", "v18e", 8, true};
inline constexpr ClientKind kV16{"V16", "v16", 6, false};
inline constexpr ClientKind kV16Encrypted{"V16 encrypted", "v16e", 6, true};
inline constexpr std::array<ClientKind, 4> kClientKinds{kV18, kV18Encrypted, kV16, kV16Encrypted};

// While one traveller waits, every other one keeps answering its server, so
// that a player seated in a room is not dropped as silent while a check
// waits for something slow (a game list, a limit) elsewhere.
class Traveller {
public:
    // Connects to 127.0.0.1:`port`, speaks Init and, for an encrypted kind,
    // exchanges keys; ready() tells whether all of it worked.
    explicit Traveller(std::uint16_t port, ClientKind kind = kV18);
    Traveller(const Traveller&) = delete;
    Traveller& operator=(const Traveller&) = delete;
    ~Traveller();

    // Services every live traveller once without waiting.
    static void keep_everyone_alive();

    bool ready() const { return ready_; }
    const ClientKind& kind() const { return kind_; }

    // Sends the request and waits for the next response.
    std::optional<ser::OperationResponseMessage> call(std::uint8_t code,
                                                      ser::ParameterMap parameters = {});
    // Whether the response call() or next_response() gave last came
    // encrypted.
    bool last_response_encrypted() const { return last_encrypted_; }
    // Sends without waiting (a raised event has no answer).
    bool send(std::uint8_t code, ser::ParameterMap parameters = {});
    // The next response, e.g. a refusal that follows an answer.
    std::optional<ser::OperationResponseMessage> next_response(
        std::chrono::milliseconds limit = kPatience);

    // The next event in arrival order.
    std::optional<ser::EventMessage> next_event(std::chrono::milliseconds limit = kPatience);
    // The first event with `code`; events of other codes stay kept.
    std::optional<ser::EventMessage> wait_event(std::uint8_t code,
                                                std::chrono::milliseconds limit = kPatience);
    // Pings and waits for the answer: the server ran a tick since.
    bool ping();
    void disconnect();
    bool wait_disconnected(std::chrono::milliseconds limit = kPatience);

private:
    // Receives one message into the queues; false when none came in time.
    bool receive_one(std::chrono::milliseconds limit);
    void keep_alive();
    void keep_others_alive();

    TestClient client_;
    ClientKind kind_;
    std::deque<std::pair<ser::OperationResponseMessage, bool>> responses_;
    std::deque<ser::EventMessage> events_;
    std::size_t pongs_ = 0;
    bool init_answered_ = false;
    bool last_encrypted_ = false;
    bool ready_ = false;
};

// What a master server gave a client for a game: the game server's address,
// the token to present there and the game's id.
struct Ticket {
    std::string address;
    std::string token;
    std::string game_id;
};

// A client inside a game.
struct Player {
    std::unique_ptr<Traveller> client;
    std::string user_id;
    std::string address;  // of its game server
    std::string game_id;
    std::int32_t actor = 0;
    ser::OperationResponseMessage entered;  // the game server's answer
};

// Each road below records what went wrong as a test failure and then gives
// nothing.

// Authenticates at the name server as `user_id` of "demo" and leaves; the
// token, or empty. Checks the answer's user id, master address and
// encryption.
std::string name_server_token(Deployment& deployment, ClientKind kind, const std::string& user_id);

// Return codes a master answers while a game opened in another process is
// not known to it yet: a road that may meet them asks again (bounded by
// kPatience) instead of giving up at once.
using Retry = std::vector<std::int16_t>;
inline const Retry kUntilTheGameIsKnown{return_code::kGameDoesNotExist,
                                        return_code::kNoMatchingGame};

// Presents `token` at the master server, sends `code` with `parameters`
// (again while it answers a code of `retry`) and leaves; the ticket, or
// nullopt. A requested id the answer does not repeat is the ticket's game
// id.
std::optional<Ticket> master_ticket(Deployment& deployment, ClientKind kind,
                                    const std::string& token, std::uint8_t code,
                                    ser::ParameterMap parameters, const Retry& retry = {});

// Presents the ticket at its game server and enters its game with `code`
// (join or create) and `parameters`; the player, or null.
std::unique_ptr<Player> enter_game(Deployment& deployment, ClientKind kind, const Ticket& ticket,
                                   std::uint8_t code, ser::ParameterMap parameters = {});

// The whole road: name server, master server (`code` with
// `master_parameters`), game server (create after a create, else join,
// with `enter_parameters`).
std::unique_ptr<Player> travel(Deployment& deployment, ClientKind kind, const std::string& user_id,
                               std::uint8_t code, ser::ParameterMap master_parameters,
                               ser::ParameterMap enter_parameters = {}, const Retry& retry = {});

// Sends `code` with `parameters` on `master` (again while it answers a code
// of `retry`, bounded by kPatience); the last answer.
std::optional<ser::OperationResponseMessage> call_with_retry(Traveller& master, std::uint8_t code,
                                                             const ser::ParameterMap& parameters,
                                                             const Retry& retry);

// The ticket in a master's answer; `requested_id` when the answer names no
// game.
Ticket ticket_of(const ser::OperationResponseMessage& answer, const std::string& requested_id);

// A master-server client authenticated with the application id (no token),
// without the lobby statistics event; null on failure.
std::unique_ptr<Traveller> master_client(Deployment& deployment, const std::string& user_id,
                                         ClientKind kind = kV18);

// Tries `attempt` until it holds or `patience` passes, keeping every
// traveller alive between tries: for what another process learns a moment
// later. True when it held.
bool eventually(const std::function<bool()>& attempt, std::chrono::milliseconds patience);

// Waits `how_long`, keeping every traveller alive.
void wait_keeping_everyone_alive(std::chrono::milliseconds how_long);

// "<code> <debug message>" of a response, for a failure message.
std::string describe(const std::optional<ser::OperationResponseMessage>& response);

// A value or a parameter table as a failure message shows it: 1b a byte,
// 1s an int16, 1 an int32, 1L an int64, 'x' a string, tables with their
// entries in text order.
std::string text_of(const ser::Value& value);
std::string text_of(const ser::ParameterMap& parameters);

}  // namespace tarko::e2e
