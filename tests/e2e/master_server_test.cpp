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

// A removed game stays in an update under its id, with this one entry in place of its properties.
// The size test matters: a table that holds 251 next to other properties does not count as a
// removal. The key is looked up as a byte, and `contains` comes first so that `at` finds it.
bool is_removal_marker(const Hashtable* properties) {
    return properties != nullptr && properties->size() == 1 &&
           properties->contains(Value(std::uint8_t{251})) &&
           properties->at(Value(std::uint8_t{251})) == Value(true);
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
    // A fatal gtest assertion returns from its function and cannot be used in a constructor, so
    // the outcome is kept in `authenticated` and each test asserts it before going on. A missing
    // answer counts as a failure, like a nonzero return code.
    Client(MasterServerUnderTest& server, const std::string& user) : session(server.master_port()) {
        const auto response = session.authenticate(user, {{211, Value(false)}});
        authenticated = response && response->return_code == 0;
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
    // The token is the sole parameter: no user name goes along, so the server has to find the user
    // through the record stored under the token.
    const auto response = session.call(230, {{221, Value(token)}});
    ASSERT_TRUE(response);
    ASSERT_EQ(response->return_code, 0) << describe(response);
    EXPECT_EQ(response->parameters.find_parameter(223), Value(std::int32_t{0}));
    const std::string renewed = text_parameter(*response, 221);
    EXPECT_EQ(renewed.size(), 32U);
    // The answer must carry a fresh token of the same length; getting the old one back would mean
    // it was not renewed.
    EXPECT_NE(renewed, token);

    const auto statistics = session.wait_event(event_code::kLobbyStatistics);
    ASSERT_TRUE(statistics);
    // The unary plus turns the byte into an int, so that a failure prints 213 and not a character.
    for (const std::uint8_t key : {213, 212, 228, 229})
        EXPECT_NE(statistics->parameters.find(key), nullptr) << +key;

    // Authenticated once: a second authentication is refused.
    const auto again = session.call(230, {{221, Value(renewed)}});
    // The second attempt presents the renewed token, not a made-up one, so the refusal comes from
    // the state of the session. An unknown token is answered with 32753 instead, as the next test
    // shows.
    ASSERT_TRUE(again);
    EXPECT_EQ(again->return_code, -3);
    EXPECT_EQ(again->debug_message, "Already authenticated");
}

TEST(MasterServer, AuthenticationRefusalsAndTheStatisticsSwitch) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());

    // Without the statistics event the next message is the next answer.
    MasterSession quiet(server.master_port());
    const auto accepted = quiet.authenticate("quiet", {{211, Value(false)}});
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->return_code, 0);
    // Leaving a lobby that was never joined still returns code 0; the debug message is what sets
    // it apart from a real leave, which carries none.
    const auto left = quiet.call(228);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->return_code, 0);
    EXPECT_EQ(left->debug_message, "Lobby not joined");
    // No event may have arrived ahead of the two answers, which shows that the switch held the
    // statistics back.
    EXPECT_TRUE(quiet.kept_event_codes().empty());

    // Operations before authentication are not served.
    MasterSession early(server.master_port());
    // The same operation 229 succeeds for an authenticated client in the lobby tests. The session
    // is used again below, so this refusal must not close the connection.
    const auto refused = early.call(229);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->return_code, -2);
    EXPECT_EQ(refused->debug_message, "Unsupported operation 229");

    // A malformed switch is answered; the client may try again.
    const auto malformed = early.authenticate("early", {{211, Value("yes")}});
    // The switch is a string where a boolean is expected. The answer is -2 and leaves the session
    // unauthenticated but open, so the retry without the switch can succeed.
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->return_code, -2);
    const auto retried = early.authenticate("early");
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->return_code, 0);

    // An unknown token ends the connection.
    MasterSession stranger(server.master_port());
    // The made-up token has the 32 characters of a real one, so its length does not give it away
    // and the lookup has to fail.
    const auto unknown = stranger.call(230, {{221, Value(std::string(32, 'x'))}});
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->return_code, 32753);
    EXPECT_EQ(unknown->debug_message, "Authentication failure: Got no persistent peer data");
    // The answer must arrive before the connection closes, so the test reads it first and then
    // waits for the disconnection.
    EXPECT_TRUE(stranger.client().wait_disconnected());
}

TEST(MasterServer, LobbyJoinSendsTheFullListEveryTime) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    // Each creator's record keeps its game alive.
    std::vector<std::unique_ptr<Client>> creators;
    // The order matters further down: `front()` is the maker of "b", whose game is given up, and
    // `back()` is the maker of "c", who creates the last game. The clients stay in the vector so
    // that they remain connected for the whole test.
    for (const std::string id : {"b", "a", "c"}) {
        creators.push_back(std::make_unique<Client>(server, "maker-" + id));
        ASSERT_TRUE(creators.back()->authenticated);
        const auto created = creators.back()->session.call(227, {{255, Value(id)}});
        ASSERT_TRUE(created);
        ASSERT_EQ(created->return_code, 0) << describe(created);
    }
    // The new game goes to the lobby "other", so it must not show up in the default lobby's list.
    // Its answer is not checked here; if the creation failed, "b" would still be listed and the
    // comparison below would fail.
    creators.front()->session.call(227, {{255, Value("elsewhere")}, {213, Value("other")}});

    Client viewer(server, "viewer");
    ASSERT_TRUE(viewer.authenticated);
    // The viewer does not leave between the rounds, so the second join comes from a client already
    // in the lobby. It must succeed as well and bring the whole list again, not just the changes.
    for (int round = 0; round < 2; ++round) {
        const auto joined = viewer.session.call(229);
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->return_code, 0);
        const auto list = viewer.session.wait_event(event_code::kGameList);
        ASSERT_TRUE(list);
        const auto* games = table_parameter(list->parameters, 222);
        // "b" went when its creator created "elsewhere".
        EXPECT_EQ(ids_of(games), (std::set<std::string>{"a", "c"}));
        const auto* listed = properties_of(games, "a");
        ASSERT_NE(listed, nullptr);
        // These keys belong to the game's own property table and are separate from the operation
        // parameters with the same numbers: here 255 holds a byte, while parameter 255 of a
        // creation is the game id.
        EXPECT_EQ(listed->at(Value(std::uint8_t{252})), Value(std::uint8_t{0}));
        EXPECT_EQ(listed->at(Value(std::uint8_t{253})), Value(true));
        EXPECT_EQ(listed->at(Value(std::uint8_t{255})), Value(std::uint8_t{0}));
    }
    const auto left = viewer.session.call(228);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->return_code, 0);
    EXPECT_FALSE(left->debug_message.has_value());

    // A listener that left with its client is never called again.
    ASSERT_EQ(viewer.session.call(229)->return_code, 0);
    // The viewer has just joined again, so its listener is still registered when the connection
    // goes.
    viewer.session.disconnect();
    // The log line shows that the server has noticed the disconnection. The pings that follow are
    // full round trips and give it time to finish the cleanup before the lobby changes again.
    ASSERT_TRUE(server.process().wait_for_line("Client is now disconnected"));
    auto& maker = creators.back()->session;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(maker.ping());
    const auto created = maker.call(227, {{255, Value("after")}});
    ASSERT_TRUE(created);
    EXPECT_EQ(created->return_code, 0);
}

TEST(MasterServer, UpdatesCarryChangesRemovalsAndStatistics) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    Client viewer(server, "viewer");
    Client maker(server, "maker");
    ASSERT_TRUE(viewer.authenticated && maker.authenticated);
    // The viewer joins and takes the initial list before any game exists. Otherwise the wait for
    // an update below could return that first full list.
    ASSERT_TRUE(viewer.session.call(229));
    ASSERT_TRUE(viewer.session.wait_event(event_code::kGameList));

    // "first" is created and, released by the second creation, removed
    // within the same period.
    ASSERT_EQ(maker.session.call(227, {{255, Value("first")}})->return_code, 0);
    ASSERT_EQ(maker.session.call(227, {{255, Value("second")}})->return_code, 0);

    // The patience of 8000 ms covers one full period of 5001 ms with about three seconds to spare,
    // wherever in the period the games were created.
    const auto update = viewer.session.wait_event(event_code::kGameList, kUpdatePatience);
    ASSERT_TRUE(update);
    const auto* games = table_parameter(update->parameters, 222);
    // The removed game must still be named, since a viewer learns of a removal through the marker
    // under its id.
    EXPECT_EQ(ids_of(games), (std::set<std::string>{"first", "second"}));
    EXPECT_TRUE(is_removal_marker(properties_of(games, "first")));
    const auto* second = properties_of(games, "second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->at(Value(std::uint8_t{253})), Value(true));

    const auto statistics = viewer.session.wait_event(event_code::kAppStatistics, kUpdatePatience);
    ASSERT_TRUE(statistics);
    // At this point one game is left, "second", and two clients are connected, the viewer and the
    // maker. The values must also be 32-bit integers, because the comparison covers the type.
    EXPECT_EQ(statistics->parameters.find_parameter(228), Value(std::int32_t{1}));
    EXPECT_EQ(statistics->parameters.find_parameter(229), Value(std::int32_t{0}));
    EXPECT_EQ(statistics->parameters.find_parameter(227), Value(std::int32_t{2}));
}

TEST(MasterServer, LobbyStatisticsFilterByNameAndType) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    Client x(server, "x");
    Client y(server, "y");
    ASSERT_TRUE(x.authenticated && y.authenticated);
    ASSERT_EQ(x.session.call(227, {{213, Value("arena")}})->return_code, 0);
    // The lobby has the same name but type 3, and the server must keep it apart from the first
    // one, which was created without a type and is reported as type 0.
    ASSERT_EQ(
        y.session.call(227, {{213, Value("arena")}, {212, Value(std::uint8_t{3})}})->return_code,
        0);

    using Names = std::vector<std::string>;
    // `names` and `types` run in parallel: entry i of both describes the same lobby. With no
    // filter the answer is "arena" with type 0 and "arena" with type 3; filtering by type 3 leaves
    // the second pair.
    const struct {
        std::string name;
        ParameterMap filter;
        Names names;
        ser::Bytes types;
    } cases[] = {
        {"all", {}, {"arena", "arena"}, {0, 3}},
        {"by name", {{213, Value("arena")}}, {"arena", "arena"}, {0, 3}},
        {"by type", {{212, Value(std::uint8_t{3})}}, {"arena"}, {3}},
        {"by both", {{213, Value("arena")}, {212, Value(std::uint8_t{0})}}, {"arena"}, {0}},
        {"no such lobby", {{213, Value("none")}}, {}, {}},
    };
    for (const auto& c : cases) {
        const auto response = x.session.call(221, c.filter);
        ASSERT_TRUE(response) << c.name;
        EXPECT_EQ(response->return_code, 0) << c.name;
        // The arrays are compared as they stand, so the order of the lobbies counts here, unlike
        // in the checks that go through `ids_of`.
        EXPECT_EQ(response->parameters.find_parameter(213), Value(c.names)) << c.name;
        EXPECT_EQ(response->parameters.find_parameter(212), Value(c.types)) << c.name;
        // Each expected lobby holds one game that nobody has entered yet. The arrays take their
        // length from `names`, so for "no such lobby" the server must send empty arrays and not
        // leave the parameters out.
        const std::vector<std::int32_t> ones(c.names.size(), 1);
        const std::vector<std::int32_t> zeros(c.names.size(), 0);
        EXPECT_EQ(response->parameters.find_parameter(228), Value(ones)) << c.name;
        EXPECT_EQ(response->parameters.find_parameter(229), Value(zeros)) << c.name;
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
    // Alice stays connected to the end of the case, which keeps "room" in existence while bob's
    // request is served.
    ASSERT_EQ(alice.session.call(227, {{255, Value("room")}})->return_code, 0);

    Client bob(server, "bob");
    ASSERT_TRUE(bob.authenticated);
    const auto response = bob.session.call(c.code, c.parameters);
    ASSERT_TRUE(response);
    ASSERT_EQ(response->return_code, c.return_code) << describe(response);
    if (c.return_code != 0) {
        // A prefix is enough, so cases can leave out the tail of a message. Where an expected text
        // ends in "value 7 ", the final space matters: without it a message about 70 would match
        // too.
        EXPECT_TRUE(response->debug_message.value_or("").starts_with(c.text)) << describe(response);
        EXPECT_TRUE(response->parameters.empty());
        return;
    }
    EXPECT_EQ(text_parameter(*response, 230), server.game_address());
    EXPECT_EQ(text_parameter(*response, 221).size(), 32U);
    // `regex_match` needs the whole text to fit, so "bob#0042" passes and "bob#12345" does not. A
    // case that expects "<absent>" requires that the answer carries no id at all.
    EXPECT_TRUE(std::regex_match(text_parameter(*response, 255), std::regex(c.game_id)))
        << text_parameter(*response, 255);
}

// Generated ids start with the name of the user who asks, so this pattern depends on the client in
// the test body being called "bob".
const std::string kBobsId = "bob#[0-9]{4}";
// With 215 set to 1 a join or random match may create a game when it finds none. Compare
// "JoinMissing", refused with 32758, with "JoinOrCreateNamed", which succeeds.
const ParameterMap kCreate = {{215, Value(std::uint8_t{1})}};

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores. A taken id is worded "Game ID" by operation 227 and "Game id" by 225; the texts
// are compared with case, so the two must not be unified here.
INSTANTIATE_TEST_SUITE_P(
    MasterServer, GameEntryTest,
    ::testing::Values(
        EntryCase{"CreateNamed", 227, {{255, Value("mine")}}, 0, "", "mine"},
        EntryCase{"CreateGeneratesAnId", 227, {}, 0, "", kBobsId},
        EntryCase{"CreateInAnSqlLobby",
                  227,
                  {{213, Value("sql")}, {212, Value(std::uint8_t{2})}},
                  0,
                  "",
                  kBobsId},
        EntryCase{"CreateExistingIdInAnotherLobby",
                  227,
                  {{255, Value("room")}, {213, Value("other")}},
                  32766,
                  "Game ID already exists",
                  ""},
        EntryCase{"CreateWithAMalformedId",
                  227,
                  {{255, Value(std::int32_t{5})}},
                  -2,
                  "Type mismatch for parameter 'GameId' (wire_key=255)",
                  ""},
        EntryCase{"JoinMissing", 226, {{255, Value("nowhere")}}, 32758, "Game does not exist", ""},
        EntryCase{
            "JoinNotYetOpened", 226, {{255, Value("room")}}, 32758, "Game does not exist", ""},
        EntryCase{"JoinOrCreateNamed",
                  226,
                  {{255, Value("made")}, {215, Value(std::uint8_t{1})}},
                  0,
                  "",
                  "<absent>"},
        EntryCase{"JoinOrCreateGeneratesAnId", 226, kCreate, 0, "", kBobsId},
        EntryCase{"RandomWithoutAMatch", 225, {}, 32760, "No matching game found", ""},
        EntryCase{"RandomCreates",
                  225,
                  {{215, Value(std::uint8_t{1})}, {255, Value("lucky")}},
                  0,
                  "",
                  "lucky"},
        EntryCase{"RandomCreatesWithAGeneratedId", 225, kCreate, 0, "", kBobsId},
        EntryCase{"RandomCreateWithATakenId",
                  225,
                  {{215, Value(std::uint8_t{1})}, {255, Value("room")}},
                  32766,
                  "Game id already exists",
                  ""},
        EntryCase{"RandomWithAnUnknownMode",
                  225,
                  {{223, Value(std::uint8_t{7})}},
                  -2,
                  "Invalid enum value for parameter 'Position' (wire_key=223): value 7 ",
                  ""},
        EntryCase{"JoinLobbyOfAnUnknownType",
                  229,
                  {{212, Value(std::uint8_t{1})}},
                  -2,
                  "Invalid enum value for parameter 'LobbyType' (wire_key=212): value 1 ",
                  ""},
        EntryCase{"SqlListInAnOrdinaryLobby",
                  217,
                  {{245, Value("C0 = 1")}},
                  -2,
                  "Lobby must be SQL lobby type",
                  ""}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(MasterServer, SqlLobbyListsWithFallbacksAndSurvivesHostileFilters) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    const ParameterMap sql_lobby = {{213, Value("sql")}, {212, Value(std::uint8_t{2})}};
    std::vector<std::unique_ptr<Client>> creators;
    for (const std::string id : {"sql-a", "sql-b"}) {
        creators.push_back(std::make_unique<Client>(server, id));
        ASSERT_TRUE(creators.back()->authenticated);
        // The lobby's parameters are copied for each request, so the id added here does not leak
        // into later ones.
        auto parameters = sql_lobby;
        parameters[255] = Value(id);
        ASSERT_EQ(creators.back()->session.call(227, parameters)->return_code, 0);
    }
    Client finder(server, "finder");
    ASSERT_TRUE(finder.authenticated);
    // This client connects before the hostile filters are sent and takes no part in them. Its ping
    // afterwards shows that other connections are still served.
    TestClient bystander(server.master_port());
    ASSERT_TRUE(bystander.connected());

    // Each round adds one level: "1", "-(1)", "-(-(1))" and so on to 25. The parentheses keep the
    // minus signs apart, since two in a row would start an SQL comment and hide the nesting.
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
    // The cases share one session, so a refused filter must leave the connection and the lobby
    // usable for the next case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parameters = sql_lobby;
        // The last filter contains a NUL, so it is built with an explicit length: 15 characters
        // before the NUL, the NUL itself and 7 after it make 23. Built from the literal alone, the
        // string would end at the NUL.
        parameters[245] = Value(c.filter);
        const auto response = finder.session.call(217, parameters);
        ASSERT_TRUE(response);
        ASSERT_EQ(response->return_code, c.return_code) << describe(response);
        if (c.return_code != 0) {
            // The end of a preparation message may come from the SQL library, so the start alone
            // is compared. For the huge LIKE pattern "SQL " accepts a refusal at whichever stage
            // it happens.
            EXPECT_TRUE(response->debug_message.value_or("").starts_with(c.text_start))
                << describe(response);
            continue;
        }
        EXPECT_EQ(ids_of(table_parameter(response->parameters, 222)), c.ids);
    }

    // The server kept serving everybody.
    ser::InternalOperationRequest ping;
    ping.operation_code = 1;
    ASSERT_TRUE(bystander.send_internal(ping));
    EXPECT_TRUE(bystander.receive());

    // Matchmaking in the SQL lobby: the games are not opened yet, so the
    // filter finds ids but no game to join; with creation a new one is made.
    auto random = sql_lobby;
    random[245] = Value("__id = 'sql-a'");
    // 215 is not set yet, so finding no game that can be joined is reported as 32760 and nothing
    // is created.
    const auto unmatched = finder.session.call(225, random);
    ASSERT_TRUE(unmatched);
    EXPECT_EQ(unmatched->return_code, 32760);
    random[215] = Value(std::uint8_t{1});
    random[255] = Value("sql-c");
    const auto created = finder.session.call(225, random);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->return_code, 0) << describe(created);
    EXPECT_EQ(text_parameter(*created, 255), "sql-c");
    // 215 still allows creation here. The filter must be refused all the same, and not be treated
    // as a search without a match that ends in a new game.
    random[245] = Value("C0 = 'select'");
    const auto hostile = finder.session.call(225, random);
    ASSERT_TRUE(hostile);
    EXPECT_EQ(hostile->return_code, -2);
    EXPECT_EQ(hostile->debug_message, "SQL filter contains excluded keywords.");
}

TEST(MasterServer, FindFriendsReportsPresenceAndGames) {
    MasterServerUnderTest server;
    ASSERT_TRUE(server.started());
    Client alice(server, "alice");
    Client bob(server, "bob");
    ASSERT_TRUE(alice.authenticated && bob.authenticated);
    ASSERT_EQ(alice.session.call(227, {{255, Value("alices-room")}})->return_code, 0);

    // The answers run in the order of this list. "carol" never connects and must come back as
    // offline with an empty game, in her own place, so that "bob" keeps the third one.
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
        const auto response = bob.session.call(222, {{1, Value(asked)}, {2, Value(c.options)}});
        ASSERT_TRUE(response);
        ASSERT_EQ(response->return_code, 0) << describe(response);
        // Presence must be the same for each value of the options; they affect the game names
        // alone.
        EXPECT_EQ(response->parameters.find_parameter(1),
                  Value(std::vector<bool>{true, false, true}));
        EXPECT_EQ(response->parameters.find_parameter(2), Value(c.games)) << c.options;
    }
    const auto malformed = bob.session.call(222, {{1, Value("alice")}});
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->return_code, -2);
}

TEST(MasterServer, ApplicationSettingsLimitGamesAndFriends) {
    // The configuration names the database by a relative path, and the callback writes it under
    // that name in the directory it is given. The last two values of the row are the ones tested:
    // 0 for `allow_find_friends` and 1 for `max_game_count`.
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
    const auto friends = first.session.call(222, {{1, Value("not a list")}});
    ASSERT_TRUE(friends);
    EXPECT_EQ(friends->return_code, -3);
    EXPECT_EQ(friends->debug_message, "FindFriends operation is not allowed.");

    ASSERT_EQ(first.session.call(227, {{255, Value("only")}})->return_code, 0);
    // All three operations can create a game: 227 by itself, 225 and 226 because 215 is set. The
    // id "another" is free, so the limit of one game, used up by "only", is what refuses them.
    for (const std::uint8_t code : {227, 225, 226}) {
        const auto refused =
            second.session.call(code, {{255, Value("another")}, {215, Value(std::uint8_t{1})}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->return_code, 32762) << +code;
        EXPECT_EQ(refused->debug_message, "Game count limit reached!") << +code;
    }
}

TEST(MasterServer, GameAddressFollowsTheClientsTransport) {
    const auto ports = free_udp_ports(3);
    // Placeholder {0} is the master server's port and {1} the game server's, each used both for
    // listening and in the external address. The game server has a proxy for WebSocket alone,
    // which the expected addresses below rely on.
    ServerProcess server(
        fmt::format("NoBanner: true\n"
                    "Servers:\n"
                    "  MasterServer:\n"
                    "    - port: {0}\n"
                    "      external_address: 127.0.0.1:{0}\n"
                    "  GameServer:\n"
                    "    - port: {1}\n"
                    "      external_address: 127.0.0.1:{1}\n"
                    "      proxies:\n"
                    "        - protocol: WebSocket\n"
                    "          address: wss://game.example:443\n",
                    ports[0], ports[1]));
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
        // Each case needs a new connection, because the transport is announced before
        // authentication and a session authenticates once.
        MasterSession session(ports[0]);
        ASSERT_TRUE(session.connected());
        ser::InternalOperationRequest info;
        info.operation_code = 255;
        info.parameters[1] = Value(c.transport);
        ASSERT_TRUE(session.client().send_internal(info));
        ASSERT_TRUE(session.authenticate("user", {{211, Value(false)}}));
        const auto created = session.call(227);
        ASSERT_TRUE(created);
        ASSERT_EQ(created->return_code, 0) << describe(created);
        // Transports 0 and 1 get the external address of the game server, the latter because no
        // proxy matches it; transport 2 gets the proxy's address exactly as configured.
        EXPECT_EQ(text_parameter(*created, 230), c.address) << +c.transport;
    }
}

}  // namespace
}  // namespace tarko::e2e
