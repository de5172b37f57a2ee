// Writes the seed corpus of fuzz_handlers: scripts in which clients of each
// role authenticate, join lobbies, create, join and enter games, change
// properties and raise events, so that the fuzzer starts from the deep paths.
//
//   make_handler_seeds <output directory>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "ser/gp_binary_v16.hpp"
#include "ser/gp_binary_v18.hpp"
#include "ser/message.hpp"
#include "server/protocol/wire_codes.hpp"

namespace {

using tarko::ser::Bytes;
using tarko::ser::Value;
namespace operation = server::operation;
namespace param = server::param;

// Slots 0 and 3 are name-server clients, 1 and 4 master-server clients, 2 and
// 5 game-server clients.
class Script {
public:
    // Encodes with a temporary protocol object that holds no key, so the payload goes out in
    // clear. The result is dereferenced directly, so message has to be one the chosen protocol can
    // encode.
    Script& send(std::uint8_t slot, const tarko::ser::MessageEnvelope& message, bool v16 = false) {
        const auto bytes = v16 ? tarko::ser::GpBinaryV16().encode_message(message)
                               : tarko::ser::GpBinaryV18().encode_message(message);
        return raw(slot, *bytes);
    }
    // The envelope's encrypted flag stays off because a script has no key exchange to encrypt
    // with.
    Script& request(std::uint8_t slot, std::uint8_t code, tarko::ser::ParameterMap parameters = {},
                    bool v16 = false) {
        tarko::ser::OperationRequestMessage message;
        message.operation_code = code;
        message.parameters = std::move(parameters);
        return send(slot, tarko::ser::MessageEnvelope{std::move(message), false}, v16);
    }
    // GpBinaryV18 writes this packet whatever version it announces; major and minor are only
    // fields in it. Nothing here remembers the version, so later requests of a 1.6 client need v16
    // passed each time.
    Script& init(std::uint8_t slot, std::uint8_t major, std::uint8_t minor) {
        tarko::ser::InitMessage message;
        message.protocol_major = major;
        message.protocol_minor = minor;
        return send(slot, tarko::ser::MessageEnvelope{message, false});
    }
    // Writes a message operation as HandlerDriver::run reads it: the slot above three zero bits
    // (channel 0), then the length, low byte first. 300 bytes for slot 1 become 8, 44, 1 and the
    // payload. A payload must not exceed kMaxPayload (8192), or the driver would take the bytes
    // beyond it for further operations.
    Script& raw(std::uint8_t slot, const Bytes& payload) {
        bytes_.push_back(static_cast<std::uint8_t>(slot << 3));
        bytes_.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
        bytes_.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        bytes_.insert(bytes_.end(), payload.begin(), payload.end());
        return *this;
    }
    // The driver multiplies the argument by 50, so wait(30) advances its clock by 1500 ms and one
    // call reaches at most 12750 ms. No slot is encoded, since all clients share the clock.
    Script& wait(std::uint8_t steps_of_50ms) {
        bytes_.push_back(4);
        bytes_.push_back(steps_of_50ms);
        return *this;
    }
    // Slot 5 gives 40 | 5 = 45. Operation 5 does not reconnect, unlike operation 6, so later
    // messages to the slot are skipped once the manager has dropped its handler.
    Script& disconnect(std::uint8_t slot) {
        bytes_.push_back(static_cast<std::uint8_t>(slot << 3 | 5));
        return *this;
    }
    // Stands alone without an argument: the driver advances a fixed 5100 ms, and a byte added here
    // would be read as the next operation.
    Script& slow_update() {
        bytes_.push_back(7);
        return *this;
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    // Operations in replay order without separators; the driver finds each one only by consuming
    // the one before it exactly.
    std::vector<std::uint8_t> bytes_;
};

// Passes a std::uint8_t to Value, where a bare literal such as Value(2) would pass an int.
Value byte(std::uint8_t value) {
    return Value(value);
}

// Pairs are assigned in order, so a key listed twice keeps its later value.
Value table(std::vector<std::pair<Value, Value>> entries) {
    auto result = tarko::ser::make_hashtable();
    for (auto& [key, value] : entries)
        (*result)[key] = value;
    return Value(result);
}

Value app() {
    return Value("demo");
}

// Slot 0 announces 1.8 before it authenticates; slot 3 authenticates without an init and gives an
// authentication type and parameters in place of a user id. The last request repeats
// authentication on slot 0, this time without a user id.
Script name_server() {
    Script s;
    s.init(0, 1, 8)
        .request(0, operation::kAuthenticate,
                 {{param::kApplicationId, app()}, {param::kUserId, Value("alice")}})
        .request(0, operation::kGetRegions, {{param::kApplicationId, app()}})
        .request(3, operation::kAuthenticate,
                 {{param::kApplicationId, app()},
                  {param::kClientAuthenticationType, byte(3)},
                  {param::kClientAuthenticationParameters, Value("x")}})
        .request(0, operation::kAuthenticate, {{param::kApplicationId, app()}});
    return s;
}

// The order matters because the clients use each other's games: slot 4 asks to create "room"
// before slot 1 asks to join it, and the "sql" lobby gets a game before it is searched. The final
// slow update runs after slot 4 has been disconnected.
Script master_server() {
    Script s;
    s.request(1, operation::kAuthenticate,
              {{param::kApplicationId, app()}, {param::kUserId, Value("alice")}})
        .request(4, operation::kAuthenticate,
                 {{param::kApplicationId, app()},
                  {param::kUserId, Value("bob")},
                  {param::kLobbyStats, Value(false)}})
        .request(1, operation::kJoinLobby, {})
        .request(4, operation::kCreateGame, {{param::kGameId, Value("room")}})
        .request(1, operation::kJoinGame, {{param::kGameId, Value("room")}})
        .request(
            1, operation::kJoinRandomGame,
            {{param::kGameProperties, table({{byte(255), byte(0)}})}, {param::kPosition, byte(2)}})
        .request(4, operation::kJoinRandomGame,
                 {{param::kCreateIfNotExists, byte(1)}, {param::kGameId, Value("")}})
        .request(1, operation::kJoinGame,
                 {{param::kGameId, Value("")}, {param::kCreateIfNotExists, byte(1)}})
        .slow_update()
        .request(1, operation::kLobbyStatistics, {})
        .request(1, operation::kFindFriends,
                 {{param::kFindFriendsResponseOnlineList,
                   Value(std::vector<std::string>{"bob", "carol"})},
                  {param::kFindFriendsResponseRoomIdList, Value(7)}})
        .request(4, operation::kJoinLobby,
                 {{param::kLobbyName, Value("sql")}, {param::kLobbyType, byte(2)}})
        .request(4, operation::kCreateGame,
                 {{param::kLobbyName, Value("sql")},
                  {param::kLobbyType, byte(2)},
                  {param::kGameId, Value("s1")}})
        .request(4, operation::kSqlGameList,
                 {{param::kLobbyName, Value("sql")},
                  {param::kLobbyType, byte(2)},
                  {param::kData, Value("C0 = 1 OR C1 > 2")}})
        .request(1, operation::kJoinRandomGame,
                 {{param::kLobbyName, Value("sql")},
                  {param::kLobbyType, byte(2)},
                  {param::kData, Value("C0 = 1;C0 IS NULL")}})
        .request(1, operation::kLeaveLobby, {})
        .disconnect(4)
        .slow_update();
    return s;
}

// Slot 2 creates the game and slot 5 joins it. With mixed_protocols slot 5 sends its requests as
// V16 while slot 2 stays on V18, so one game has a client of each. The first kSetProperties
// expects "map" to be "dock", the value set at creation, so the two must change together. Time
// passes after slot 2 leaves and again after slot 5 disconnects.
Script game_server(bool mixed_protocols) {
    Script s;
    s.request(2, operation::kAuthenticate,
              {{param::kApplicationId, app()}, {param::kUserId, Value("alice")}})
        .request(
            2, operation::kCreateGame,
            {{param::kGameId, Value("room")},
             {param::kGameProperties, table({{byte(255), byte(4)}, {Value("map"), Value("dock")}})},
             {param::kActorProperties, table({{Value("name"), Value("alice")}})},
             {param::kEmptyRoomTTL, Value(1000)},
             {param::kGameFlags, Value(0x3F)}});
    // Has to come before slot 5's first request, which is already encoded as V16.
    if (mixed_protocols)
        s.init(5, 1, 6);
    s.request(5, operation::kAuthenticate,
              {{param::kApplicationId, app()}, {param::kUserId, Value("bob")}}, mixed_protocols)
        .request(5, operation::kJoinGame,
                 {{param::kGameId, Value("room")}, {param::kCreateIfNotExists, byte(1)}},
                 mixed_protocols)
        .request(2, operation::kSetProperties,
                 {{param::kProperties, table({{Value("map"), Value("yard")}})},
                  {param::kExpectedValues, table({{Value("map"), Value("dock")}})}})
        .request(
            5, operation::kSetProperties,
            {{param::kProperties, table({{Value("hp"), Value(3)}})}, {param::kActorNo, Value(2)}},
            mixed_protocols)
        .request(2, operation::kRaiseEvent,
                 {{param::kCode, byte(1)}, {param::kData, table({{byte(0), Value(1.5f)}})}})
        .request(
            2, operation::kRaiseEvent,
            {{param::kCode, byte(2)}, {param::kData, Value("cached")}, {param::kCache, byte(4)}})
        .request(5, operation::kChangeGroups, {{param::kAdd, Value(tarko::ser::Bytes{1, 2})}},
                 mixed_protocols)
        .request(2, operation::kRaiseEvent,
                 {{param::kCode, byte(3)},
                  {param::kInterestGroup, byte(1)},
                  {param::kReceiverGroup, byte(1)}})
        .request(2, operation::kRaiseEvent,
                 {{param::kCode, byte(4)},
                  {param::kActorList, Value(std::vector<std::int32_t>{1, 2, 2})}})
        .request(5, operation::kRaiseEvent, {{param::kCode, byte(5)}, {param::kCache, byte(6)}},
                 mixed_protocols)
        .request(2, operation::kLeave, {})
        .wait(30)
        .disconnect(5)
        .wait(40);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_handler_seeds <output directory>\n");
        return 2;
    }
    // The directory must exist already, since std::ofstream creates files but no directories.
    const std::string directory = argv[1];
    // Each name becomes part of a file name, such as seed_name_server, so names must be distinct
    // or a later seed would replace an earlier one.
    const std::pair<const char*, Script> seeds[] = {
        {"name_server", name_server()},
        {"master_server", master_server()},
        {"game_server", game_server(false)},
        {"game_server_v16_and_v18", game_server(true)},
    };
    for (const auto& [name, script] : seeds) {
        // Binary mode keeps bytes of value 10 from being expanded as line ends on Windows. Opening
        // truncates, so a rerun replaces the old seeds.
        std::ofstream out(directory + "/seed_" + name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(script.bytes().data()),
                  static_cast<std::streamsize>(script.bytes().size()));
    }
    return 0;
}
