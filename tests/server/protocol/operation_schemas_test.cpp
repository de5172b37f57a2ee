#include "server/protocol/operation_schemas.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/server/operation_schemas_check.hpp"
#include "ser/value.hpp"
#include "server/protocol/operation_schema.hpp"
#include "server/protocol/parameter_names.hpp"

// Counts heap allocations so the success path of decoding can be held to
// allocating nothing.
namespace {
// Running total for the whole process, so its absolute value means nothing. Tests take a copy just
// before the calls they measure and compare against it afterwards.
std::size_t g_allocations = 0;
}  // namespace

// Replaces the global operator for the entire test binary, so containers, strings and the test
// framework itself are counted too. The default array form forwards here and is counted as well.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++g_allocations;
    // malloc may return null for a size of zero, but operator new has to return a usable pointer,
    // so an empty request asks for one byte.
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
        return block;
    }
    // This form of operator new must not return null: callers construct into the result without
    // checking it, so exhaustion has to surface as an exception.
    throw std::bad_alloc();
}
// Out of line, so the compiler never pairs the malloc and free across inlining.
[[gnu::noinline]] void operator delete(void* block) noexcept {
    std::free(block);
}
// The sized form, which the compiler may call when it knows the object's size. The size goes
// unused, since free needs only the pointer.
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace server {
namespace {

using tarko::ser::Bytes;
using tarko::ser::HashtablePtr;
using tarko::ser::OperationRequestMessage;
using tarko::ser::OperationResponseMessage;
using tarko::ser::ParameterEntry;
using tarko::ser::Value;

// Builds a message the way a client would fill it, with the operation code and the parameters set
// separately. A key listed twice ends up with its last value, so duplicate keys cannot be tested
// through this helper; probe_refusal takes a plain list for that.
OperationRequestMessage request(std::uint8_t operation_code,
                                std::initializer_list<ParameterEntry> parameters) {
    OperationRequestMessage message;
    message.operation_code = operation_code;
    for (const auto& [key, value] : parameters) {
        message.parameters[key] = value;
    }
    return message;
}

// Fixes the wire type to byte. A bare Value(3) would hold an int32, and the decoders refuse that
// where a byte is expected, as the row "event code as int32" shows.
Value byte(std::uint8_t number) {
    return Value(number);
}

// The result is a shared pointer, so a test can keep it, put it in a request, and later compare
// addresses. A repeated key keeps its last value.
HashtablePtr table(std::vector<std::pair<Value, Value>> entries) {
    auto map = tarko::ser::make_hashtable();
    for (auto& [key, value] : entries) {
        (*map)[key] = value;
    }
    return map;
}

// Runs one schema's decoder and keeps only the refusal, so rows of different
// schemas fit one table.
using Refuse =
    std::function<std::optional<OperationResponseMessage>(const OperationRequestMessage&)>;

// Wraps a decoder in a lambda that hides its record type. The record itself is dropped here, so a
// caller learns only whether the request was refused and with what response; an empty optional
// means it was accepted.
template <class Record>
Refuse refusal_of(DecodeResult<Record> (*decode)(const OperationRequestMessage&)) {
    return [decode](
               const OperationRequestMessage& message) -> std::optional<OperationResponseMessage> {
        auto result = decode(message);
        if (result) {
            return std::nullopt;
        }
        // Moving the result first lets the response, with its text, be moved out instead of
        // copied.
        return std::move(result).error();
    };
}

// One request that must be refused. The text is compared in full, so a changed word, type name or
// key number in a message fails the row.
struct RefusalRow {
    const char* what;
    Refuse decode;
    OperationRequestMessage request;
    std::string expected_text;
};

TEST(OperationSchemas, RefusalsExplainTheFirstProblemInSchemaOrder) {
    const std::vector<RefusalRow> rows = {
        {"application id missing", refusal_of<AppAuthParameters>(decode_app_auth),
         request(operation::kAuthenticate, {{param::kAppVersion, Value("1.0")}}),
         "Missing required parameter 'ApplicationId' (wire_key=224), expected type string."},
        {"application id null", refusal_of<AppAuthParameters>(decode_app_auth),
         request(operation::kAuthenticateOnce, {{param::kApplicationId, Value()}}),
         "Invalid null for required parameter 'ApplicationId' (wire_key=224), expected type "
         "string."},
        {"event code as int32", refusal_of<RaiseEventParameters>(decode_raise_event),
         request(operation::kRaiseEvent, {{param::kCode, Value(std::int32_t{5})}}),
         "Type mismatch for parameter 'Code' (wire_key=244): expected byte, got int32."},
        {"cache option 8", refusal_of<RaiseEventParameters>(decode_raise_event),
         request(operation::kRaiseEvent, {{param::kCache, byte(8)}}),
         "Invalid enum value for parameter 'Cache' (wire_key=247): value 8 is not valid in Enum."},
        {"cache option 14", refusal_of<RaiseEventParameters>(decode_raise_event),
         request(operation::kRaiseEvent, {{param::kCache, byte(14)}}),
         "Invalid enum value for parameter 'Cache' (wire_key=247): value 14 is not valid in "
         "Enum."},
        {"lobby type 1", refusal_of<LobbySelection>(decode_lobby_selection),
         request(operation::kJoinLobby, {{param::kLobbyType, byte(1)}}),
         "Invalid enum value for parameter 'LobbyType' (wire_key=212): value 1 is not valid in "
         "Enum."},
        {"receiver group 3", refusal_of<RaiseEventParameters>(decode_raise_event),
         request(operation::kRaiseEvent, {{param::kReceiverGroup, byte(3)}}),
         "Invalid enum value for parameter 'ReceiverGroup' (wire_key=246): value 3 is not valid "
         "in Enum."},
        {"matchmaking mode 3 printed under the table's name",
         refusal_of<JoinRandomGameParameters>(decode_join_random_game),
         request(operation::kJoinRandomGame, {{param::kPosition, byte(3)}}),
         "Invalid enum value for parameter 'Position' (wire_key=223): value 3 is not valid in "
         "Enum."},
        {"missing game id outranks a later wrong type",
         refusal_of<EnterGameParameters>(decode_enter_game),
         request(operation::kJoinGame, {{param::kBroadcast, byte(1)}}),
         "Missing required parameter 'GameId' (wire_key=255), expected type string."},
        {"schema order, not key order, picks the error",
         refusal_of<RaiseEventParameters>(decode_raise_event),
         request(operation::kRaiseEvent,
                 {{param::kInterestGroup, Value(1)}, {param::kActorList, Value("3")}}),
         "Type mismatch for parameter 'ActorList' (wire_key=252): expected int32[], got string."},
        {"a byte is not an int32", refusal_of<SetPropertiesParameters>(decode_set_properties),
         request(operation::kSetProperties, {{param::kActorNo, byte(1)}}),
         "Type mismatch for parameter 'ActorNo' (wire_key=254): expected int32, got byte."},
        {"byte arrays and dictionaries use the protocol's names",
         refusal_of<SetPropertiesParameters>(decode_set_properties),
         request(operation::kSetProperties,
                 {{param::kProperties, Value(Bytes{1})},
                  {param::kExpectedValues, Value(tarko::ser::ParameterMap{})}}),
         "Type mismatch for parameter 'Properties' (wire_key=251): expected "
         "hashtable<value,value>, got byte[]."},
        {"dictionary name", refusal_of<SetPropertiesParameters>(decode_set_properties),
         request(operation::kSetProperties,
                 {{param::kExpectedValues, Value(tarko::ser::ParameterMap{})}}),
         "Type mismatch for parameter 'ExpectedValues' (wire_key=231): expected "
         "hashtable<value,value>, got dictionary<byte,value>."},
        {"types without a protocol name", refusal_of<FindFriendsParameters>(decode_find_friends),
         request(operation::kFindFriends,
                 {{param::kFindFriendsResponseOnlineList, Value(tarko::ser::JaggedArray{})}}),
         "Type mismatch for parameter 'FindFriendsResponseOnlineList' (wire_key=1): expected "
         "string[], got unknown."},
        {"friends list missing", refusal_of<FindFriendsParameters>(decode_find_friends),
         request(operation::kFindFriends, {{param::kFindFriendsResponseRoomIdList, Value(1)}}),
         "Missing required parameter 'FindFriendsResponseOnlineList' (wire_key=1), expected type "
         "string[]."},
        {"token null", refusal_of<TokenAuthParameters>(decode_token_auth),
         request(operation::kAuthenticate, {{param::kToken, Value()}}),
         "Invalid null for required parameter 'Token' (wire_key=221), expected type string."},
        {"optional field of the wrong type",
         refusal_of<ChangeInterestGroupsParameters>(decode_change_interest_groups),
         request(operation::kChangeGroups, {{param::kRemove, Value(std::vector<std::int32_t>{1})}}),
         "Type mismatch for parameter 'Remove' (wire_key=239): expected byte[], got int32[]."},
        {"optional bool given as byte", refusal_of<MasterAuthExtras>(decode_master_auth_extras),
         request(operation::kAuthenticate, {{param::kLobbyStats, byte(0)}}),
         "Type mismatch for parameter 'LobbyStats' (wire_key=211): expected bool, got byte."},
        {"custom values", refusal_of<SqlGameListParameters>(decode_sql_game_list),
         request(operation::kSqlGameList, {{param::kData, Value(tarko::ser::CustomValue{})}}),
         "Type mismatch for parameter 'Data' (wire_key=245): expected string, got custom."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto refusal = row.decode(row.request);
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->operation_code, row.request.operation_code);
        EXPECT_EQ(refusal->return_code, return_code::kInvalidOperation);
        EXPECT_EQ(refusal->debug_message, row.expected_text);
        EXPECT_TRUE(refusal->parameters.empty());
    }
}

// Boundaries of every enumerated field, and the accepted values one past them.
TEST(OperationSchemas, EnumeratedFieldsAcceptExactlyTheirValues) {
    // Each request holds this one key and nothing else, so a row works only for a schema whose
    // other fields may all be absent. With a required field missing, even the accepted values
    // would be refused.
    struct Row {
        Refuse decode;
        std::uint8_t key;
        std::vector<std::uint8_t> accepted;
        std::vector<std::uint8_t> refused;
    };
    // The samples sit on the edges of what is allowed. For kCache, 7 and 10 pass while 8 and 9
    // between them do not, and 13 passes where 14 fails. The restriction belongs to a schema's
    // field and not to the key: kLobbyType 1 is refused by decode_lobby_selection but accepted by
    // decode_lobby_stats_filter.
    const std::vector<Row> rows = {
        {refusal_of<RaiseEventParameters>(decode_raise_event),
         param::kCache,
         {0, 3, 4, 7, 10, 13},
         {8, 9, 14, 255}},
        {refusal_of<RaiseEventParameters>(decode_raise_event),
         param::kReceiverGroup,
         {0, 1, 2},
         {3, 255}},
        {refusal_of<LobbySelection>(decode_lobby_selection), param::kLobbyType, {0, 2, 3}, {1, 4}},
        {refusal_of<JoinRandomGameParameters>(decode_join_random_game),
         param::kPosition,
         {0, 1, 2},
         {3}},
        // Not enumerated: any byte goes.
        {refusal_of<LobbyStatsFilter>(decode_lobby_stats_filter),
         param::kLobbyType,
         {0, 1, 4, 255},
         {}},
        {refusal_of<RaiseEventParameters>(decode_raise_event), param::kInterestGroup, {0, 255}, {}},
        {refusal_of<JoinGameParameters>(decode_join_game),
         param::kCreateIfNotExists,
         {0, 1, 2, 255},
         {}},
    };
    for (const auto& row : rows) {
        for (const auto number : row.accepted) {
            // The decoder is chosen by the row, so operation code 1 is just a filler. The casts to
            // int make the failure message print numbers, as a uint8_t would be printed as a
            // character.
            EXPECT_FALSE(row.decode(request(1, {{row.key, byte(number)}})))
                << "key " << int{row.key} << " value " << int{number};
        }
        for (const auto number : row.refused) {
            EXPECT_TRUE(row.decode(request(1, {{row.key, byte(number)}})))
                << "key " << int{row.key} << " value " << int{number};
        }
    }
}

TEST(OperationSchemas, RaiseEventDefaultsAndNulls) {
    // Unknown keys are ignored, and null leaves a defaulted field at its default.
    const auto bare =
        request(operation::kRaiseEvent, {{100, Value("ignored")}, {param::kData, Value(7)}});
    const auto nulls = request(
        253,
        {{param::kActorList, Value()}, {param::kReceiverGroup, Value()}, {param::kCode, Value()}});
    for (const auto* message : {&bare, &nulls}) {
        const auto decoded = decode_raise_event(*message);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->code, 200);
        EXPECT_EQ(decoded->receiver_group, 0);
        EXPECT_EQ(decoded->interest_group, 0);
        EXPECT_EQ(decoded->cache, 0);
        EXPECT_FALSE(decoded->target_actors.has_value());
    }

    const auto full = request(operation::kRaiseEvent,
                              {{param::kActorList, Value(std::vector<std::int32_t>{3, 3, 7})},
                               {param::kReceiverGroup, byte(2)},
                               {param::kInterestGroup, byte(5)},
                               {param::kCache, byte(12)},
                               {param::kCode, byte(220)}});
    const auto decoded = decode_raise_event(full);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->code, 220);
    EXPECT_EQ(decoded->receiver_group, 2);
    EXPECT_EQ(decoded->interest_group, 5);
    EXPECT_EQ(decoded->cache, 12);
    ASSERT_TRUE(decoded->target_actors.has_value());
    EXPECT_EQ(
        std::vector<std::int32_t>(decoded->target_actors->begin(), decoded->target_actors->end()),
        (std::vector<std::int32_t>{3, 3, 7}));
}

TEST(OperationSchemas, AppAuthOptionalAndDefaultedFields) {
    const auto bare_request =
        request(operation::kAuthenticate, {{param::kApplicationId, Value("app")},
                                           {param::kAppVersion, Value()},
                                           {param::kClientAuthenticationParameters, Value()}});
    const auto bare = decode_app_auth(bare_request);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->app_id, "app");
    EXPECT_EQ(bare->auth_type, 0);
    EXPECT_EQ(bare->auth_parameters, "");
    EXPECT_FALSE(bare->app_version.has_value());  // null makes an optional absent
    EXPECT_FALSE(bare->user_id.has_value());

    const auto full_request =
        request(operation::kAuthenticate, {{param::kApplicationId, Value("app")},
                                           {param::kClientAuthenticationType, byte(3)},
                                           {param::kClientAuthenticationParameters, Value("a=b")},
                                           {param::kAppVersion, Value("1.2")},
                                           {param::kUserId, Value("")}});
    const auto full = decode_app_auth(full_request);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->auth_type, 3);
    EXPECT_EQ(full->auth_parameters, "a=b");
    EXPECT_EQ(full->app_version, "1.2");
    EXPECT_EQ(full->user_id, "");  // present but empty is not absent
}

// Strings, arrays and tables are views of the request's own values; defaulted
// tables share the one empty table.
TEST(OperationSchemas, RecordsViewTheRequestWithoutCopying) {
    const auto properties = table({{Value(game_keys::kMaxPlayers), byte(4)}});
    const auto message =
        request(operation::kJoinGame, {{param::kGameId, Value("room")},
                                       {param::kPlugins, Value(std::vector<std::string>{"p"})},
                                       {param::kGameProperties, Value(properties)},
                                       {param::kPlayerTTL, Value(1000)},
                                       {param::kEmptyRoomTTL, Value()},
                                       {param::kCheckUserOnJoin, Value(false)},
                                       {param::kRemove, Value(true)}});
    const auto decoded = decode_enter_game(message);
    ASSERT_TRUE(decoded);

    const auto& stored = message.parameters;
    EXPECT_EQ(decoded->game_id.data(), stored.find(param::kGameId)->get_if<std::string>()->data());
    EXPECT_EQ(decoded->plugins.data(),
              stored.find(param::kPlugins)->get_if<std::vector<std::string>>()->data());
    EXPECT_EQ(&decoded->game_properties.get(), properties.get());
    EXPECT_EQ(&decoded->actor_properties.get(), &empty_hashtable());

    EXPECT_TRUE(decoded->broadcast);
    EXPECT_EQ(decoded->join_mode, 0);
    EXPECT_EQ(decoded->player_ttl, 1000);
    EXPECT_FALSE(decoded->empty_room_ttl.has_value());
    EXPECT_FALSE(decoded->game_flags.has_value());
    EXPECT_EQ(decoded->check_user_on_join, false);
    EXPECT_FALSE(decoded->suppress_room_events.has_value());
    EXPECT_EQ(decoded->publish_user_id, true);
}

// A hashtable Value may hold no map at all; handlers must still get a table.
TEST(OperationSchemas, HashtableWithoutMapReadsAsEmpty) {
    const auto message =
        request(operation::kSetProperties,
                {{param::kProperties, Value(HashtablePtr{})}, {param::kActorNo, Value(2)}});
    const auto decoded = decode_set_properties(message);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->properties.get().empty());
    EXPECT_TRUE(decoded->expected_values.get().empty());
    EXPECT_EQ(decoded->actor_number, 2);
}

TEST(OperationSchemas, SuccessfulDecodingDoesNotAllocate) {
    const auto event = request(operation::kRaiseEvent,
                               {{param::kActorList, Value(std::vector<std::int32_t>{1, 2})},
                                {param::kCache, byte(4)},
                                {param::kCode, byte(10)},
                                {param::kData, Value(table({{byte(1), Value("x")}}))}});
    const auto enter = request(operation::kJoinGame, {{param::kGameId, Value("room")},
                                                      {param::kGameProperties, Value(table({}))},
                                                      {param::kPlayerTTL, Value(5)},
                                                      {param::kRemove, Value(true)}});
    const auto props = request(operation::kSetProperties,
                               {{param::kProperties, Value(table({{byte(1), byte(2)}}))},
                                {param::kBroadcast, Value(false)}});
    const auto before = g_allocations;
    const bool decoded = decode_raise_event(event).has_value() &&
                         decode_enter_game(enter).has_value() &&
                         decode_set_properties(props).has_value();
    EXPECT_TRUE(decoded);
    EXPECT_EQ(g_allocations, before);

    // The counter is live: a refusal builds its text on the heap.
    const auto refused = request(operation::kRaiseEvent, {{param::kCode, Value(1)}});
    const auto before_refusal = g_allocations;
    EXPECT_FALSE(decode_raise_event(refused));
    EXPECT_GT(g_allocations, before_refusal);
}

// The engine on a schema of its own: duplicated keys (which a request's table
// never holds) show that each field keeps only its latest fault.
struct Probe {
    // The value that remains when key 100 is missing or null.
    std::uint8_t mode{0};
    std::optional<std::string_view> label;
};

// Leaves 9 outside the allowed modes, which the tests below use to cause an enumeration fault with
// a correct type.
constexpr std::uint8_t kProbeModes[] = {0, 1};
// Mode comes first, so its faults take precedence over those of the label. Key 100 has no name of
// its own, which is why the expected texts call it "key=100".
constexpr auto kProbeSchema = make_schema(defaulted_field<&Probe::mode>(100, kProbeModes),
                                          optional_field<&Probe::label>(param::kInfo));

// Calls the engine with a plain list, which can repeat a key and keeps the order given. The text
// is returned as a string of its own, so it stays valid after the entries are gone.
std::optional<std::string> probe_refusal(std::vector<ParameterEntry> entries) {
    auto result = decode_parameters(kProbeSchema, 7, entries);
    if (result) {
        return std::nullopt;
    }
    return result.error().debug_message;
}

TEST(OperationSchema, EachFieldKeepsItsLatestFault) {
    const auto enum_fault =
        "Invalid enum value for parameter 'key=100' (wire_key=100): value 9 is not valid in Enum.";
    const auto type_fault =
        "Type mismatch for parameter 'key=100' (wire_key=100): expected byte, got string.";
    // The string is a type fault, then the byte 9 on the same key is an enumeration fault and
    // replaces it. The next line swaps the two entries and gets the other text, so the order of
    // arrival decides within one field.
    EXPECT_EQ(probe_refusal({{100, Value("x")}, {100, byte(9)}}), enum_fault);
    EXPECT_EQ(probe_refusal({{100, byte(9)}, {100, Value("x")}}), type_fault);
    // A later field's fault never hides an earlier field's.
    EXPECT_EQ(probe_refusal({{param::kInfo, Value(1)}, {100, byte(9)}}), enum_fault);
}

TEST(OperationSchema, OptionalFieldFollowsTheLatestValueOrNull) {
    const auto decode = [](std::vector<ParameterEntry> entries) {
        auto result = decode_parameters(kProbeSchema, 7, entries);
        EXPECT_TRUE(result);
        return result ? result->label : std::nullopt;
    };
    // Entries are applied in turn, so a string after a null restores the value. In the reverse
    // order the null clears what "a" had set.
    EXPECT_EQ(decode({{param::kInfo, Value()}, {param::kInfo, Value("b")}}), "b");
    EXPECT_EQ(decode({{param::kInfo, Value("a")}, {param::kInfo, Value()}}), std::nullopt);
}

TEST(ParameterNames, LabelsAndTypeNames) {
    EXPECT_EQ(parameter_label(param::kGameId), "GameId");
    EXPECT_EQ(parameter_label(param::kFindFriendsResponseOnlineList),
              "FindFriendsResponseOnlineList");
    // A number without a name still gets a printable label, so a refusal can always say which key
    // it means. parameter_name reports the same situation as an empty optional.
    EXPECT_EQ(parameter_label(0), "key=0");
    EXPECT_EQ(parameter_label(226), "key=226");
    EXPECT_EQ(parameter_name(234), std::nullopt);

    // Pairs a type's index with the name used in refusals. Types without a protocol name, and an
    // index far out of range such as 1000, have to give "unknown" and not fail.
    const std::vector<std::pair<std::size_t, std::string_view>> types = {
        {8, "string"},     {9, "byte[]"},
        {16, "string[]"},  {17, "object[]"},
        {18, "unknown"},   {19, "dictionary<byte,value>"},
        {20, "unknown"},   {21, "hashtable<value,value>"},
        {22, "custom"},    {23, "unknown"},
        {30, "unknown"},   {31, "unknown"},
        {1000, "unknown"},
    };
    for (const auto& [index, name] : types) {
        EXPECT_EQ(parameter_type_name(index), name) << index;
    }
}

// Every input the fuzzer keeps (seeds and past findings) decodes cleanly.
TEST(OperationSchemas, FuzzCorpusDecodesWellFormed) {
    std::size_t files = 0;
    // Looks only at the directory itself, not below it. If the directory does not exist, the
    // constructor throws and the test fails.
    for (const auto& entry : std::filesystem::directory_iterator(TARKO_SCHEMA_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        // Stream-buffer iterators take every byte as it is, whereas formatted reading would skip
        // whitespace. Together with binary mode this gives the check exactly the stored input.
        const Bytes input{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(fuzz::check_all_schemas(input)) << entry.path();
        ++files;
    }
    // An empty directory would otherwise let the test pass without having checked a single input.
    EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace server
