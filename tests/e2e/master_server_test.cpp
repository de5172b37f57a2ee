// The master server end to end: authentication (by token and directly),
// lobbies with their game lists, updates and statistics, the ways into a
// game with every refusal, SQL lobbies with hostile filters, and finding
// friends.

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "master_session.hpp"
#include "settings_file.hpp"

namespace tarko::e2e {
namespace {

using ser::Hashtable;
using ser::OperationResponseMessage;
using ser::ParameterMap;
using ser::Value;

// Statistics and game-list updates go out every 5001 ms.
constexpr auto kUpdatePatience = std::chrono::milliseconds(8000);

// Ids of a game-list table.
std::set<std::string> ids_of(const Hashtable* table) {
    // The set drops the table's order, so callers compare membership alone. A null table gives an
    // empty set, the same result as a table without string keys, and a key of another type is
    // skipped without a failure.
    std::set<std::string> ids;
    if (table == nullptr)
        return ids;
    for (const auto& [key, value] : *table) {
        if (const auto* id = key.get_if<std::string>())
            ids.insert(*id);
    }
    return ids;
}

// Returns a pointer into `table`, so the response or event that owns the table must outlive the
// result. Null stands for three cases alike: no table, no such id, or a value that holds no inner
// table. Tests that read a property check for null first.
const Hashtable* properties_of(const Hashtable* table, const std::string& id) {
    if (table == nullptr)
        return nullptr;
    const auto it = table->find(Value(id));
    if (it == table->end())
        return nullptr;
    const auto* inner = it->second.get_if<ser::HashtablePtr>();
    // The first test covers a value of another type, the second a table pointer that is itself
    // null.
    return inner && *inner ? inner->get() : nullptr;
}

bool is_removal_marker(const Hashtable* properties) {
    return properties != nullptr && properties->size() == 1 &&
           properties->contains(Value(game_keys::kRemoved)) &&
           properties->at(Value(game_keys::kRemoved)) == Value(true);
}

// Takes the optional itself, so a failure message can be built even when no answer came. A refusal
// reads like "32766 Game ID already exists"; without a debug message the code is followed by a
// bare space.
std::string describe(const std::optional<OperationResponseMessage>& response) {
    if (!response)
        return "<no response>";
    return std::to_string(response->return_code) + " " + response->debug_message.value_or("");
}

// A master-server client authenticated directly, without the lobby
// statistics event.
struct Client {
    Client(MasterServerUnderTest& server, const std::string& user) : session(server.master_port()) {
        const auto response = session.authenticate(user, {{param::kLobbyStats, Value(false)}});
        authenticated = response && response->return_code == return_code::kOk;
    }
    MasterSession session;
    bool authenticated = false;
};

TEST(MasterServer, TokenFromTheNameServerIsRenewedAndStatisticsFollow) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    const std::string token = name_server_token(server, "alice");
    ASSERT_EQ(token.size(), 32U);

    MasterSession session(server.master_port());
    ASSERT_TRUE(session.connected());
    // The name server's handler goes, and stores the record, a few ticks
    // after the disconnection.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(session.ping());
    const auto response = session.call(operation::kAuthenticate, {{param::kToken, Value(token)}});
    ASSERT_TRUE(response);
    ASSERT_EQ(response->return_code, return_code::kOk) << describe(response);
    EXPECT_EQ(response->parameters.find_parameter(param::kPosition), Value(std::int32_t{0}));
    const std::string renewed = text_parameter(*response, param::kToken);
    EXPECT_EQ(renewed.size(), 32U);
    EXPECT_NE(renewed, token);

    const auto statistics = session.wait_event(event_code::kLobbyStatistics);
    ASSERT_TRUE(statistics);
    for (const std::uint8_t key :
         {param::kLobbyName, param::kLobbyType, param::kGameCount, param::kPeerCount})
        EXPECT_NE(statistics->parameters.find(key), nullptr) << +key;

    // Authenticated once: a second authentication is refused.
    const auto again = session.call(operation::kAuthenticate, {{param::kToken, Value(renewed)}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->return_code, return_code::kNotAllowed);
    EXPECT_EQ(again->debug_message, "Already authenticated");
}

TEST(MasterServer, AuthenticationRefusalsAndTheStatisticsSwitch) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());

    // Without the statistics event the next message is the next answer.
    MasterSession quiet(server.master_port());
    const auto accepted = quiet.authenticate("quiet", {{param::kLobbyStats, Value(false)}});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->return_code, return_code::kOk);
    const auto left = quiet.call(operation::kLeaveLobby);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->return_code, return_code::kOk);
    EXPECT_EQ(left->debug_message, "Lobby not joined");
    EXPECT_TRUE(quiet.kept_event_codes().empty());

    // Operations before authentication are not served.
    MasterSession early(server.master_port());
    const auto refused = early.call(operation::kJoinLobby);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->return_code, return_code::kInvalidOperation);
    EXPECT_EQ(refused->debug_message, "Unsupported operation 229");

    // A malformed switch is answered; the client may try again.
    const auto malformed = early.authenticate("early", {{param::kLobbyStats, Value("yes")}});
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->return_code, return_code::kInvalidOperation);
    const auto retried = early.authenticate("early");
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->return_code, return_code::kOk);

    // An unknown token ends the connection.
    MasterSession stranger(server.master_port());
    const auto unknown =
        stranger.call(operation::kAuthenticate, {{param::kToken, Value(std::string(32, 'x'))}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->return_code, return_code::kNoPersistentPeer);
    EXPECT_EQ(unknown->debug_message, "Authentication failure: Got no persistent peer data");
    EXPECT_TRUE(stranger.client().wait_disconnected());
}

TEST(MasterServer, LobbyJoinSendsTheFullListEveryTime) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    // Each creator's record keeps its game alive.
    std::vector<std::unique_ptr<Client>> creators;
    for (const std::string id : {"b", "a", "c"}) {
        creators.push_back(std::make_unique<Client>(server, "maker-" + id));
        ASSERT_TRUE(creators.back()->authenticated);
        const auto created =
            creators.back()->session.call(operation::kCreateGame, {{param::kGameId, Value(id)}});
        ASSERT_TRUE(created);
        ASSERT_EQ(created->return_code, return_code::kOk) << describe(created);
    }
    creators.front()->session.call(operation::kCreateGame, {{param::kGameId, Value("elsewhere")},
                                                            {param::kLobbyName, Value("other")}});

    Client viewer(server, "viewer");
    ASSERT_TRUE(viewer.authenticated);
    for (int round = 0; round < 2; ++round) {
        const auto joined = viewer.session.call(operation::kJoinLobby);
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->return_code, return_code::kOk);
        const auto list = viewer.session.wait_event(event_code::kGameList);
        ASSERT_TRUE(list);
        const auto* games = table_parameter(list->parameters, param::kGameList);
        // "b" went when its creator created "elsewhere".
        EXPECT_EQ(ids_of(games), (std::set<std::string>{"a", "c"}));
        const auto* listed = properties_of(games, "a");
        ASSERT_NE(listed, nullptr);
        EXPECT_EQ(listed->at(Value(game_keys::kPlayerCount)), Value(std::uint8_t{0}));
        EXPECT_EQ(listed->at(Value(game_keys::kIsOpen)), Value(true));
        EXPECT_EQ(listed->at(Value(game_keys::kMaxPlayers)), Value(std::uint8_t{0}));
    }
    const auto left = viewer.session.call(operation::kLeaveLobby);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->return_code, return_code::kOk);
    EXPECT_FALSE(left->debug_message.has_value());

    // A listener that left with its client is never called again.
    ASSERT_EQ(viewer.session.call(operation::kJoinLobby)->return_code, return_code::kOk);
    viewer.session.disconnect();
    ASSERT_TRUE(server.process().wait_for_line("Client is now disconnected"));
    auto& maker = creators.back()->session;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(maker.ping());
    const auto created = maker.call(operation::kCreateGame, {{param::kGameId, Value("after")}});
    ASSERT_TRUE(created);
    EXPECT_EQ(created->return_code, return_code::kOk);
}

TEST(MasterServer, UpdatesCarryChangesRemovalsAndStatistics) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    Client viewer(server, "viewer");
    Client maker(server, "maker");
    ASSERT_TRUE(viewer.authenticated && maker.authenticated);
    ASSERT_TRUE(viewer.session.call(operation::kJoinLobby));
    ASSERT_TRUE(viewer.session.wait_event(event_code::kGameList));

    // "first" is created and, released by the second creation, removed
    // within the same period.
    ASSERT_EQ(
        maker.session.call(operation::kCreateGame, {{param::kGameId, Value("first")}})->return_code,
        return_code::kOk);
    ASSERT_EQ(maker.session.call(operation::kCreateGame, {{param::kGameId, Value("second")}})
                  ->return_code,
              return_code::kOk);

    const auto update = viewer.session.wait_event(event_code::kGameList, kUpdatePatience);
    ASSERT_TRUE(update);
    const auto* games = table_parameter(update->parameters, param::kGameList);
    EXPECT_EQ(ids_of(games), (std::set<std::string>{"first", "second"}));
    EXPECT_TRUE(is_removal_marker(properties_of(games, "first")));
    const auto* second = properties_of(games, "second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->at(Value(game_keys::kIsOpen)), Value(true));

    const auto statistics = viewer.session.wait_event(event_code::kAppStatistics, kUpdatePatience);
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->parameters.find_parameter(param::kGameCount), Value(std::int32_t{1}));
    EXPECT_EQ(statistics->parameters.find_parameter(param::kPeerCount), Value(std::int32_t{0}));
    EXPECT_EQ(statistics->parameters.find_parameter(param::kMasterPeerCount),
              Value(std::int32_t{2}));
}

TEST(MasterServer, LobbyStatisticsFilterByNameAndType) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    Client x(server, "x");
    Client y(server, "y");
    ASSERT_TRUE(x.authenticated && y.authenticated);
    ASSERT_EQ(
        x.session.call(operation::kCreateGame, {{param::kLobbyName, Value("arena")}})->return_code,
        return_code::kOk);
    ASSERT_EQ(y.session
                  .call(operation::kCreateGame, {{param::kLobbyName, Value("arena")},
                                                 {param::kLobbyType, Value(std::uint8_t{3})}})
                  ->return_code,
              0);

    using Names = std::vector<std::string>;
    const struct {
        std::string name;
        ParameterMap filter;
        Names names;
        ser::Bytes types;
    } cases[] = {
        {"all", {}, {"arena", "arena"}, {0, 3}},
        {"by name", {{param::kLobbyName, Value("arena")}}, {"arena", "arena"}, {0, 3}},
        {"by type", {{param::kLobbyType, Value(std::uint8_t{3})}}, {"arena"}, {3}},
        {"by both",
         {{param::kLobbyName, Value("arena")}, {param::kLobbyType, Value(std::uint8_t{0})}},
         {"arena"},
         {0}},
        {"no such lobby", {{param::kLobbyName, Value("none")}}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto response = x.session.call(operation::kLobbyStatistics, c.filter);
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->return_code, return_code::kOk) << c.name;
        EXPECT_EQ(response->parameters.find_parameter(param::kLobbyName), Value(c.names)) << c.name;
        EXPECT_EQ(response->parameters.find_parameter(param::kLobbyType), Value(c.types)) << c.name;
        const std::vector<std::int32_t> ones(c.names.size(), 1);
        const std::vector<std::int32_t> zeros(c.names.size(), 0);
        EXPECT_EQ(response->parameters.find_parameter(param::kGameCount), Value(ones)) << c.name;
        EXPECT_EQ(response->parameters.find_parameter(param::kPeerCount), Value(zeros)) << c.name;
    }
}

// One request sent by "bob" and the answer it must get. `return_code` decides which of the last
// two fields is checked: 0 uses `game_id`, any other value uses `text`.
struct EntryCase {
    std::string name;
    std::uint8_t code;
    ParameterMap parameters;
    std::int16_t return_code;
    std::string text;     // refusals: the debug message, or its start
    std::string game_id;  // successes: expected parameter 255 (regex), "<absent>" for none
};

// gtest finds this function through the type's namespace and uses it when it names the parameter
// of a failed test; without it the raw bytes of the struct would be printed.
void PrintTo(const EntryCase& c, std::ostream* out) {
    *out << c.name;
}

class GameEntryTest : public ::testing::TestWithParam<EntryCase> {};

// Each case runs against a server where "alice" created "room" in the
// default lobby.
TEST_P(GameEntryTest, AnswersWithAddressTokenAndId) {
    const auto& c = GetParam();
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    Client alice(server, "alice");
    ASSERT_TRUE(alice.authenticated);
    ASSERT_EQ(
        alice.session.call(operation::kCreateGame, {{param::kGameId, Value("room")}})->return_code,
        return_code::kOk);

    Client bob(server, "bob");
    ASSERT_TRUE(bob.authenticated);
    const auto response = bob.session.call(c.code, c.parameters);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->return_code, c.return_code) << describe(response);
    if (c.return_code != 0) {
        EXPECT_TRUE(response->debug_message.value_or("").starts_with(c.text)) << describe(response);
        EXPECT_TRUE(response->parameters.empty());
        return;
    }
    EXPECT_EQ(text_parameter(*response, param::kAddress), server.game_address());
    EXPECT_EQ(text_parameter(*response, param::kToken).size(), 32U);
    EXPECT_TRUE(std::regex_match(text_parameter(*response, param::kGameId), std::regex(c.game_id)))
        << text_parameter(*response, param::kGameId);
}

const std::string kBobsId = "bob#[0-9]{4}";
const ParameterMap kCreate = {{param::kCreateIfNotExists, Value(std::uint8_t{1})}};

INSTANTIATE_TEST_SUITE_P(
    MasterServer, GameEntryTest,
    ::testing::Values(
        EntryCase{"CreateNamed",
                  operation::kCreateGame,
                  {{param::kGameId, Value("mine")}},
                  return_code::kOk,
                  "",
                  "mine"},
        EntryCase{"CreateGeneratesAnId", operation::kCreateGame, {}, return_code::kOk, "", kBobsId},
        EntryCase{"CreateInAnSqlLobby",
                  operation::kCreateGame,
                  {{param::kLobbyName, Value("sql")}, {param::kLobbyType, Value(std::uint8_t{2})}},
                  return_code::kOk,
                  "",
                  kBobsId},
        EntryCase{"CreateExistingIdInAnotherLobby",
                  operation::kCreateGame,
                  {{param::kGameId, Value("room")}, {param::kLobbyName, Value("other")}},
                  return_code::kGameIdExists,
                  "Game ID already exists",
                  ""},
        EntryCase{"CreateWithAMalformedId",
                  operation::kCreateGame,
                  {{param::kGameId, Value(std::int32_t{5})}},
                  return_code::kInvalidOperation,
                  "Type mismatch for parameter 'GameId' (wire_key=255)",
                  ""},
        EntryCase{"JoinMissing",
                  operation::kJoinGame,
                  {{param::kGameId, Value("nowhere")}},
                  return_code::kGameDoesNotExist,
                  "Game does not exist",
                  ""},
        EntryCase{"JoinNotYetOpened",
                  operation::kJoinGame,
                  {{param::kGameId, Value("room")}},
                  return_code::kGameDoesNotExist,
                  "Game does not exist",
                  ""},
        EntryCase{
            "JoinOrCreateNamed",
            operation::kJoinGame,
            {{param::kGameId, Value("made")}, {param::kCreateIfNotExists, Value(std::uint8_t{1})}},
            return_code::kOk,
            "",
            "<absent>"},
        EntryCase{"JoinOrCreateGeneratesAnId", operation::kJoinGame, kCreate, return_code::kOk, "",
                  kBobsId},
        EntryCase{"RandomWithoutAMatch",
                  operation::kJoinRandomGame,
                  {},
                  return_code::kNoMatchingGame,
                  "No matching game found",
                  ""},
        EntryCase{
            "RandomCreates",
            operation::kJoinRandomGame,
            {{param::kCreateIfNotExists, Value(std::uint8_t{1})}, {param::kGameId, Value("lucky")}},
            return_code::kOk,
            "",
            "lucky"},
        EntryCase{"RandomCreatesWithAGeneratedId", operation::kJoinRandomGame, kCreate,
                  return_code::kOk, "", kBobsId},
        EntryCase{
            "RandomCreateWithATakenId",
            operation::kJoinRandomGame,
            {{param::kCreateIfNotExists, Value(std::uint8_t{1})}, {param::kGameId, Value("room")}},
            return_code::kGameIdExists,
            "Game id already exists",
            ""},
        EntryCase{"RandomWithAnUnknownMode",
                  operation::kJoinRandomGame,
                  {{param::kPosition, Value(std::uint8_t{7})}},
                  return_code::kInvalidOperation,
                  "Invalid enum value for parameter 'Position' (wire_key=223): value 7 ",
                  ""},
        EntryCase{"JoinLobbyOfAnUnknownType",
                  operation::kJoinLobby,
                  {{param::kLobbyType, Value(std::uint8_t{1})}},
                  return_code::kInvalidOperation,
                  "Invalid enum value for parameter 'LobbyType' (wire_key=212): value 1 ",
                  ""},
        EntryCase{"SqlListInAnOrdinaryLobby",
                  operation::kSqlGameList,
                  {{param::kData, Value("C0 = 1")}},
                  return_code::kInvalidOperation,
                  "Lobby must be SQL lobby type",
                  ""}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(MasterServer, SqlLobbyListsWithFallbacksAndSurvivesHostileFilters) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    const ParameterMap sql_lobby = {{param::kLobbyName, Value("sql")},
                                    {param::kLobbyType, Value(std::uint8_t{2})}};
    std::vector<std::unique_ptr<Client>> creators;
    for (const std::string id : {"sql-a", "sql-b"}) {
        creators.push_back(std::make_unique<Client>(server, id));
        ASSERT_TRUE(creators.back()->authenticated);
        auto parameters = sql_lobby;
        parameters[param::kGameId] = Value(id);
        ASSERT_EQ(creators.back()->session.call(operation::kCreateGame, parameters)->return_code,
                  return_code::kOk);
    }
    Client finder(server, "finder");
    ASSERT_TRUE(finder.authenticated);
    TestClient bystander(server.master_port());
    ASSERT_TRUE(bystander.connected());

    std::string too_deep = "1";
    for (int i = 0; i < 25; ++i)
        too_deep = "-(" + too_deep + ")";
    too_deep += " = 1";
    const struct {
        std::string name;
        std::string filter;
        std::int16_t return_code;
        std::string text_start;  // refusals
        std::set<std::string> ids;
    } cases[] = {
        {"every game", "C0 IS NULL", 0, "", {"sql-a", "sql-b"}},
        {"by id", "__id = 'sql-b'", 0, "", {"sql-b"}},
        {"fallback", "C0 = 'x'; __id = 'sql-a'", 0, "", {"sql-a"}},
        {"nothing", "C1 > 3", 0, "", {}},
        {"four pieces", "1;2;3;4", -2, "There may be no more than 3 SQL queries at a time", {}},
        {"keyword", "C0 = 'select'", -2, "SQL filter contains excluded keywords.", {}},
        {"union", "1) UNION VALUES('sql-a') --", -2, "SQL filter contains excluded keywords.", {}},
        {"attach", "1); ATTACH DATABASE 'x' AS y", -2, "SQL preparation failed: ", {}},
        {"pragma", "1 IN pragma_compile_options", -2, "SQL preparation failed: not authorized", {}},
        {"load_extension",
         "load_extension('x.so') IS NULL",
         -2,
         "SQL preparation failed: not authorized",
         {}},
        {"recursive CTE",
         "EXISTS (WITH RECURSIVE c(x) AS (VALUES(1) UNION ALL VALUES(2)) VALUES(1))",
         -2,
         "SQL filter contains excluded keywords.",
         {}},
        {"randomblob",
         "length(randomblob(1000000000)) > 0",
         -2,
         "SQL preparation failed: not authorized",
         {}},
        {"zeroblob",
         "length(zeroblob(1000000000)) > 0",
         -2,
         "SQL preparation failed: not authorized",
         {}},
        {"deep nesting", too_deep, -2, "SQL preparation failed: Expression tree is too large", {}},
        {"comment hides a keyword",
         "C0 = 1 /* SELECT */",
         -2,
         "SQL filter contains excluded keywords.",
         {}},
        {"comment splits a keyword", "SEL/**/ECT 1", -2, "SQL preparation failed: ", {}},
        {"huge LIKE pattern", "__id LIKE '" + std::string(3000, '%') + "'", -2, "SQL ", {}},
        {"NUL byte", std::string("__id = 'sql-a')\0garbage", 23), 0, "", {"sql-a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parameters = sql_lobby;
        parameters[param::kData] = Value(c.filter);
        const auto response = finder.session.call(operation::kSqlGameList, parameters);
        ASSERT_TRUE(response);
        ASSERT_EQ(response->return_code, c.return_code) << describe(response);
        if (c.return_code != 0) {
            EXPECT_TRUE(response->debug_message.value_or("").starts_with(c.text_start))
                << describe(response);
            continue;
        }
        EXPECT_EQ(ids_of(table_parameter(response->parameters, param::kGameList)), c.ids);
    }

    // The server kept serving everybody.
    ser::InternalOperationRequest ping;
    ping.operation_code = 1;
    ASSERT_TRUE(bystander.send_internal(ping));
    EXPECT_TRUE(bystander.receive());

    // Matchmaking in the SQL lobby: the games are not opened yet, so the
    // filter finds ids but no game to join; with creation a new one is made.
    auto random = sql_lobby;
    random[param::kData] = Value("__id = 'sql-a'");
    const auto unmatched = finder.session.call(operation::kJoinRandomGame, random);
    ASSERT_TRUE(unmatched);
    EXPECT_EQ(unmatched->return_code, return_code::kNoMatchingGame);
    random[param::kCreateIfNotExists] = Value(std::uint8_t{1});
    random[param::kGameId] = Value("sql-c");
    const auto created = finder.session.call(operation::kJoinRandomGame, random);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->return_code, return_code::kOk) << describe(created);
    EXPECT_EQ(text_parameter(*created, param::kGameId), "sql-c");
    random[param::kData] = Value("C0 = 'select'");
    const auto hostile = finder.session.call(operation::kJoinRandomGame, random);
    ASSERT_TRUE(hostile);
    EXPECT_EQ(hostile->return_code, return_code::kInvalidOperation);
    EXPECT_EQ(hostile->debug_message, "SQL filter contains excluded keywords.");
}

TEST(MasterServer, FindFriendsReportsPresenceAndGames) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    Client alice(server, "alice");
    Client bob(server, "bob");
    ASSERT_TRUE(alice.authenticated && bob.authenticated);
    ASSERT_EQ(alice.session.call(operation::kCreateGame, {{param::kGameId, Value("alices-room")}})
                  ->return_code,
              return_code::kOk);

    const std::vector<std::string> asked = {"alice", "carol", "bob"};
    const struct {
        std::int32_t options;
        std::vector<std::string> games;
    } cases[] = {
        {0, {"alices-room", "", ""}},
        {0x1, {"", "", ""}},  // alice is not in the game yet
        {0x6, {"alices-room", "", ""}},
    };
    for (const auto& c : cases) {
        const auto response = bob.session.call(
            operation::kFindFriends, {{param::kFindFriendsResponseOnlineList, Value(asked)},
                                      {param::kFindFriendsResponseRoomIdList, Value(c.options)}});
        ASSERT_TRUE(response);
        ASSERT_EQ(response->return_code, return_code::kOk) << describe(response);
        EXPECT_EQ(response->parameters.find_parameter(1),
                  Value(std::vector<bool>{true, false, true}));
        EXPECT_EQ(response->parameters.find_parameter(2), Value(c.games)) << c.options;
    }
    const auto malformed = bob.session.call(
        operation::kFindFriends, {{param::kFindFriendsResponseOnlineList, Value("alice")}});
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->return_code, return_code::kInvalidOperation);
}

TEST(MasterServer, ApplicationSettingsLimitGamesAndFriends) {
    MasterServerUnderTest server("SettingsDatabase: settings.db\n", [](const std::string& dir) {
        write_settings_database(dir + "/settings.db",
                                "INSERT INTO app_settings (appid, auth_mode, "
                                "custom_anonymous_uid_mode, allow_find_friends, max_game_count) "
                                "VALUES ('demo', 0, 0, 0, 1);");
    });
    ASSERT_TRUE(server.started());
    Client first(server, "first");
    Client second(server, "second");
    ASSERT_TRUE(first.authenticated && second.authenticated);

    // Refused before the request is even read.
    const auto friends = first.session.call(
        operation::kFindFriends, {{param::kFindFriendsResponseOnlineList, Value("not a list")}});
    ASSERT_TRUE(friends);
    EXPECT_EQ(friends->return_code, return_code::kNotAllowed);
    EXPECT_EQ(friends->debug_message, "FindFriends operation is not allowed.");

    ASSERT_EQ(
        first.session.call(operation::kCreateGame, {{param::kGameId, Value("only")}})->return_code,
        return_code::kOk);
    for (const std::uint8_t code :
         {operation::kCreateGame, operation::kJoinRandomGame, operation::kJoinGame}) {
        const auto refused =
            second.session.call(code, {{param::kGameId, Value("another")},
                                       {param::kCreateIfNotExists, Value(std::uint8_t{1})}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->return_code, return_code::kGameCountLimitReached) << +code;
        EXPECT_EQ(refused->debug_message, "Game count limit reached!") << +code;
    }
}

TEST(MasterServer, GameAddressFollowsTheClientsTransport) {
    const auto ports = free_udp_ports(3);
    ServerProcess server(
        servers_config({.master = server_entry(ports[0]),
                        .game = server_entry(ports[1], {"proxies:", "  - protocol: WebSocket",
                                                        "    address: wss://game.example:443"})}));
    ASSERT_TRUE(server.wait_for_line("Listening on UDP ports"));
    const struct {
        std::uint8_t transport;
        std::string address;
    } cases[] = {
        {0, fmt::format("127.0.0.1:{}", ports[1])},
        {1, fmt::format("127.0.0.1:{}", ports[1])},  // no TCP proxy configured
        {2, "wss://game.example:443"},
    };
    for (const auto& c : cases) {
        MasterSession session(ports[0]);
        ASSERT_TRUE(session.connected());
        ser::InternalOperationRequest info;
        info.operation_code = internal_operation::kTransportInformation;
        info.parameters[internal_param::kTransportProtocol] = Value(c.transport);
        ASSERT_TRUE(session.client().send_internal(info));
        ASSERT_TRUE(session.authenticate("user", {{param::kLobbyStats, Value(false)}}));
        const auto created = session.call(operation::kCreateGame);
        ASSERT_TRUE(created);
        ASSERT_EQ(created->return_code, return_code::kOk) << describe(created);
        EXPECT_EQ(text_parameter(*created, param::kAddress), c.address) << +c.transport;
    }
}

}  // namespace
}  // namespace tarko::e2e
