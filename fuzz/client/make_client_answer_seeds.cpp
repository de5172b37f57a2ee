// Writes the seed corpus of fuzz_client_answers: the answers and events of a
// whole road, in both protocols, so that the fuzzer starts from messages
// every reader takes apart.
//
//   make_client_answer_seeds <output directory>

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

using tarko::ser::Value;
namespace param = server::param;
namespace operation = server::operation;
namespace event_code = server::event_code;

Value table(std::vector<std::pair<Value, Value>> entries) {
    auto t = tarko::ser::make_hashtable();
    for (auto& [key, value] : entries)
        (*t)[key] = value;
    return Value(std::move(t));
}

tarko::ser::OperationResponseMessage answer(std::uint8_t code, tarko::ser::ParameterMap p) {
    tarko::ser::OperationResponseMessage message;
    message.operation_code = code;
    message.parameters = std::move(p);
    return message;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const Value room = table({{Value(std::uint8_t{255}), Value(std::uint8_t{4})},
                              {Value(std::uint8_t{248}), Value(1)},
                              {Value("map"), Value("forest")}});
    const std::vector<std::pair<std::string, tarko::ser::ProtocolMessage>> messages = {
        {"regions", answer(operation::kGetRegions,
                           {{param::kRegion, Value(std::vector<std::string>{"eu", "us"})},
                            {param::kAddress,
                             Value(std::vector<std::string>{"127.0.0.1:5055", "10.0.0.1:5055"})}})},
        {"authenticated", answer(operation::kAuthenticate,
                                 {{param::kToken, Value("TOKEN")},
                                  {param::kUserId, Value("user")},
                                  {param::kAddress, Value("127.0.0.1:5055")}})},
        {"room_location", answer(operation::kJoinGame, {{param::kAddress, Value("127.0.0.1:5056")},
                                                        {param::kToken, Value("T")},
                                                        {param::kGameId, Value("g")}})},
        {"entered",
         answer(operation::kJoinGame,
                {{param::kActorNo, Value(2)},
                 {param::kActorList, Value(std::vector<std::int32_t>{1, 2})},
                 {param::kGameProperties, room},
                 {param::kActorProperties, table({{Value(1), table({{Value("name"), Value("a")}})}})}})},
        {"game_list_answer",
         answer(operation::kSqlGameList, {{param::kGameList, table({{Value("g"), room}})}})},
        {"lobby_statistics",
         answer(operation::kLobbyStatistics,
                {{param::kLobbyName, Value(std::vector<std::string>{"", "sql"})},
                 {param::kLobbyType, Value(tarko::ser::Bytes{0, 2})},
                 {param::kGameCount, Value(std::vector<std::int32_t>{3, 1})},
                 {param::kPeerCount, Value(std::vector<std::int32_t>{7, 2})}})},
        {"join_event", tarko::ser::EventMessage{event_code::kJoin,
                                                {{param::kActorNo, Value(3)},
                                                 {param::kActorList, Value(std::vector<std::int32_t>{1, 2, 3})},
                                                 {param::kActorProperties, table({})}}}},
        {"leave_event", tarko::ser::EventMessage{event_code::kLeave,
                                                 {{param::kActorNo, Value(1)},
                                                  {param::kActorList, Value(std::vector<std::int32_t>{2})},
                                                  {param::kMasterClientId, Value(2)}}}},
        {"properties_event", tarko::ser::EventMessage{event_code::kPropertiesChanged,
                                                      {{param::kProperties, room},
                                                       {param::kTargetActorNo, Value(2)},
                                                       {param::kActorNo, Value(1)}}}},
        {"custom_event", tarko::ser::EventMessage{7, {{param::kData, Value(tarko::ser::Bytes{0, 1, 2})},
                                                      {param::kActorNo, Value(1)}}}},
        {"game_list_event", tarko::ser::EventMessage{event_code::kGameList,
                                                     {{param::kGameList, table({{Value("g"), room}})}}}},
        {"app_statistics", tarko::ser::EventMessage{event_code::kAppStatistics,
                                                    {{param::kGameCount, Value(1)},
                                                     {param::kPeerCount, Value(2)},
                                                     {param::kMasterPeerCount, Value(3)}}}},
    };
    for (const auto& [name, message] : messages) {
        for (const bool v16 : {false, true}) {
            const tarko::ser::MessageEnvelope envelope{message, false};
            const auto bytes = v16 ? tarko::ser::GpBinaryV16().encode_message(envelope)
                                   : tarko::ser::GpBinaryV18().encode_message(envelope);
            if (!bytes) {
                std::fprintf(stderr, "%s: %s\n", name.c_str(), bytes.error().message.c_str());
                return 1;
            }
            // Own actor 2 in the selector, so that join events of others read.
            const std::uint8_t selector = static_cast<std::uint8_t>((2 << 1) | (v16 ? 1 : 0));
            std::ofstream out(std::string(argv[1]) + "/" + name + (v16 ? "_v16" : "_v18"),
                              std::ios::binary);
            out.put(static_cast<char>(selector));
            out.write(reinterpret_cast<const char*>(bytes->data()),
                      static_cast<std::streamsize>(bytes->size()));
        }
    }
    return 0;
}
