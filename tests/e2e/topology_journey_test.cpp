// One deployment, one set of answers: the players' journey, matchmaking, the
// lobby lists, statistics and find-friends, run against every topology an
// operator may choose (one process; game server in a child; master and game
// server in children; two game servers in children; two cluster nodes). The
// expected answers are those one process gives, written once; whatever
// another process or node learns a moment later is waited for until a
// generous deadline.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "game_room.hpp"
#include "http_client.hpp"
#include "master_session.hpp"
#include "topology_fixture.hpp"
#include "traveller.hpp"

namespace tarko::e2e {
namespace {

using ser::EventMessage;
using ser::Hashtable;
using ser::ParameterMap;
using ser::Value;
using Ints = std::vector<std::int32_t>;
using Strings = std::vector<std::string>;

// Game lists and statistics go out every 5001 ms.
constexpr auto kListPatience = std::chrono::milliseconds(12000);
constexpr std::uint8_t kMarker = 99;
// A join mode that creates the game when it is missing.
constexpr std::uint8_t kJoinOrCreate = 1;

Value byte(std::uint8_t value) {
    return Value(value);
}

Value key(std::uint8_t code) {
    return Value(code);
}

// What a game of `players` players, open, with `max_players` and the
// listed custom properties shows in every game list.
Value listed_entry(std::uint8_t players, std::uint8_t max_players,
                   std::initializer_list<std::pair<Value, Value>> custom = {}) {
    auto entry = ser::make_hashtable();
    (*entry)[key(game_key::kPlayerCount)] = byte(players);
    (*entry)[key(game_key::kIsOpen)] = Value(true);
    (*entry)[key(game_key::kMaxPlayers)] = byte(max_players);
    for (const auto& [name, value] : custom)
        (*entry)[name] = value;
    return Value(std::move(entry));
}

const Value kRemovalMarker = table({{key(game_key::kRemoved), Value(true)}});

// The entry of `id` in a game-list table (parameter 222), or null.
const Value* entry_in(const ParameterMap& parameters, const std::string& id) {
    const auto* games = table_parameter(parameters, param::kGameList);
    if (games == nullptr)
        return nullptr;
    const auto it = games->find(Value(id));
    return it != games->end() ? &it->second : nullptr;
}

std::set<std::string> ids_in(const ParameterMap& parameters) {
    std::set<std::string> ids;
    if (const auto* games = table_parameter(parameters, param::kGameList)) {
        for (const auto& [id, entry] : *games) {
            if (const auto* text = id.get_if<std::string>())
                ids.insert(*text);
        }
    }
    return ids;
}

std::string show(const Value* value) {
    return value ? text_of(*value) : std::string("<not listed>");
}

std::vector<std::uint8_t> codes_of(const std::vector<EventMessage>& events) {
    std::vector<std::uint8_t> codes;
    for (const auto& event : events)
        codes.push_back(event.code);
    return codes;
}

// Raises the marker to every actor; everybody who takes its events through
// the marker has seen all that was sent to it before.
void raise_marker(Player& from) {
    ASSERT_TRUE(from.client->send(
        operation::kRaiseEvent,
        {{param::kCode, Value(kMarker)}, {param::kReceiverGroup, byte(receivers::kAll)}}));
}

// The events `player` got up to the marker, the marker included.
std::vector<EventMessage> events_to_marker(Player& player) {
    std::vector<EventMessage> events;
    for (;;) {
        auto event = player.client->next_event();
        EXPECT_TRUE(event) << player.user_id << " waited for the marker";
        if (!event)
            return events;
        events.push_back(std::move(*event));
        if (events.back().code == kMarker)
            return events;
    }
}

std::int32_t sender_of(const EventMessage& event) {
    const auto* number = event.parameters.find_parameter(param::kActorNo).get_if<std::int32_t>();
    return number ? *number : -1;
}

class TopologyJourney : public OverTopologies {};

// Three players of one client kind meet in a room: admission by the
// master's token, actor numbers, properties with compare-and-set, events
// to the others, to all and to the master client, the cache a late joiner
// gets, and the master client handed on when it leaves.
void play_one_room(Deployment& d, ClientKind kind) {
    const std::string suffix = kind.tag;
    const std::string room = "journey-" + suffix;

    auto ann =
        travel(d, kind, "ann-" + suffix, operation::kCreateGame, {{param::kGameId, Value(room)}},
               {{param::kActorProperties, table({{Value("name"), Value("ann")}})}});
    ASSERT_TRUE(ann);
    EXPECT_EQ(ann->actor, 1);
    EXPECT_EQ(numbers_of(ann->entered.parameters, param::kActorList), Ints{1});
    EXPECT_TRUE(ann->entered.parameters.find_parameter(param::kGameFlags).get_if<std::int32_t>());
    EXPECT_EQ(ann->entered.parameters.find_parameter(param::kActorProperties), table({}));
    const auto* full = table_parameter(ann->entered.parameters, param::kGameProperties);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(full->at(key(game_key::kPlayerCount)), byte(1));
    EXPECT_EQ(full->at(key(game_key::kMasterClientId)), Value(1));
    const auto own_join = ann->client->wait_event(event_code::kJoin);
    ASSERT_TRUE(own_join);
    EXPECT_EQ(sender_of(*own_join), 1);

    // Joined by id, on the game server that hosts the room.
    auto bob = travel(d, kind, "bob-" + suffix, operation::kJoinGame,
                      {{param::kGameId, Value(room)}}, {}, kUntilTheGameIsKnown);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->address, ann->address);
    EXPECT_EQ(bob->actor, 2);
    EXPECT_EQ(numbers_of(bob->entered.parameters, param::kActorList), (Ints{1, 2}));
    EXPECT_EQ(bob->entered.parameters.find_parameter(param::kActorProperties),
              table({{Value(1), table({{Value("name"), Value("ann")}})}}));
    for (auto* player : {ann.get(), bob.get()}) {
        const auto join = player->client->wait_event(event_code::kJoin);
        ASSERT_TRUE(join) << player->user_id;
        EXPECT_EQ(sender_of(*join), 2);
        EXPECT_EQ(numbers_of(join->parameters, param::kActorList), (Ints{1, 2}));
    }

    {
        SCOPED_TRACE("game properties, compare-and-set");
        const auto score = [](int value) { return table({{Value("score"), Value(value)}}); };
        auto answer =
            ann->client->call(operation::kSetProperties, {{param::kProperties, score(6)}});
        EXPECT_EQ(describe(answer), "0 ");
        answer = ann->client->call(operation::kSetProperties, {{param::kProperties, score(7)},
                                                               {param::kExpectedValues, score(5)}});
        EXPECT_EQ(describe(answer), "-2 ");
        answer = ann->client->call(operation::kSetProperties, {{param::kProperties, score(7)},
                                                               {param::kExpectedValues, score(6)}});
        EXPECT_EQ(describe(answer), "0 ");
        raise_marker(*ann);
        EXPECT_EQ(codes_of(events_to_marker(*ann)), (std::vector<std::uint8_t>{kMarker}));
        const auto at_bob = events_to_marker(*bob);
        ASSERT_EQ(codes_of(at_bob),
                  (std::vector<std::uint8_t>{event_code::kPropertiesChanged,
                                             event_code::kPropertiesChanged, kMarker}));
        EXPECT_EQ(at_bob[0].parameters.find_parameter(param::kProperties), score(6));
        EXPECT_EQ(at_bob[1].parameters.find_parameter(param::kProperties), score(7));
        EXPECT_EQ(sender_of(at_bob[1]), 1);
    }
    {
        SCOPED_TRACE("actor properties");
        const auto answer = bob->client->call(
            operation::kSetProperties,
            {{param::kProperties, table({{Value("hp"), Value(3)}})}, {param::kActorNo, Value(2)}});
        EXPECT_EQ(describe(answer), "0 ");
        raise_marker(*bob);
        const auto at_ann = events_to_marker(*ann);
        ASSERT_EQ(codes_of(at_ann),
                  (std::vector<std::uint8_t>{event_code::kPropertiesChanged, kMarker}));
        EXPECT_EQ(at_ann[0].parameters.find_parameter(param::kTargetActorNo), Value(2));
        EXPECT_EQ(codes_of(events_to_marker(*bob)), (std::vector<std::uint8_t>{kMarker}));
    }
    {
        SCOPED_TRACE("events to the others, to all, to the master client");
        ASSERT_TRUE(ann->client->send(operation::kRaiseEvent,
                                      {{param::kCode, byte(1)}, {param::kData, Value("hi")}}));
        raise_marker(*ann);
        EXPECT_EQ(codes_of(events_to_marker(*ann)), (std::vector<std::uint8_t>{kMarker}));
        const auto at_bob = events_to_marker(*bob);
        ASSERT_EQ(codes_of(at_bob), (std::vector<std::uint8_t>{1, kMarker}));
        EXPECT_EQ(sender_of(at_bob[0]), 1);
        EXPECT_EQ(at_bob[0].parameters.find_parameter(param::kData), Value("hi"));

        ASSERT_TRUE(bob->client->send(
            operation::kRaiseEvent,
            {{param::kCode, byte(2)}, {param::kReceiverGroup, byte(receivers::kAll)}}));
        ASSERT_TRUE(bob->client->send(
            operation::kRaiseEvent,
            {{param::kCode, byte(3)}, {param::kReceiverGroup, byte(receivers::kMasterClient)}}));
        raise_marker(*bob);
        EXPECT_EQ(codes_of(events_to_marker(*ann)), (std::vector<std::uint8_t>{2, 3, kMarker}));
        EXPECT_EQ(codes_of(events_to_marker(*bob)), (std::vector<std::uint8_t>{2, kMarker}));
    }
    std::unique_ptr<Player> cid;
    {
        SCOPED_TRACE("the cache reaches a late joiner");
        ASSERT_TRUE(ann->client->send(
            operation::kRaiseEvent, {{param::kCode, byte(4)}, {param::kCache, byte(cache::kAdd)}}));
        raise_marker(*ann);
        EXPECT_EQ(codes_of(events_to_marker(*bob)), (std::vector<std::uint8_t>{4, kMarker}));
        EXPECT_EQ(codes_of(events_to_marker(*ann)), (std::vector<std::uint8_t>{kMarker}));

        cid = travel(d, kind, "cid-" + suffix, operation::kJoinGame,
                     {{param::kGameId, Value(room)}}, {}, kUntilTheGameIsKnown);
        ASSERT_TRUE(cid);
        EXPECT_EQ(cid->actor, 3);
        EXPECT_EQ(numbers_of(cid->entered.parameters, param::kActorList), (Ints{1, 2, 3}));
        raise_marker(*cid);
        const auto at_cid = events_to_marker(*cid);
        ASSERT_EQ(codes_of(at_cid), (std::vector<std::uint8_t>{event_code::kJoin, 4, kMarker}));
        EXPECT_EQ(sender_of(at_cid[1]), 1);
        for (auto* player : {ann.get(), bob.get()})
            EXPECT_EQ(codes_of(events_to_marker(*player)),
                      (std::vector<std::uint8_t>{event_code::kJoin, kMarker}))
                << player->user_id;
    }
    {
        SCOPED_TRACE("the master client leaves");
        EXPECT_EQ(describe(ann->client->call(operation::kLeave)), "0 ");
        EXPECT_TRUE(ann->client->wait_disconnected());
        for (auto* player : {bob.get(), cid.get()}) {
            const auto left = player->client->wait_event(event_code::kLeave);
            ASSERT_TRUE(left) << player->user_id;
            EXPECT_EQ(left->parameters.find_parameter(param::kActorNo), Value(1));
            EXPECT_EQ(numbers_of(left->parameters, param::kActorList), (Ints{2, 3}));
            EXPECT_EQ(left->parameters.find_parameter(param::kMasterClientId), Value(2));
        }
        ASSERT_TRUE(cid->client->send(
            operation::kRaiseEvent,
            {{param::kCode, byte(5)}, {param::kReceiverGroup, byte(receivers::kMasterClient)}}));
        raise_marker(*cid);
        EXPECT_EQ(codes_of(events_to_marker(*bob)), (std::vector<std::uint8_t>{5, kMarker}));
        EXPECT_EQ(codes_of(events_to_marker(*cid)), (std::vector<std::uint8_t>{kMarker}));
    }
    bob->client->disconnect();
    const auto left = cid->client->wait_event(event_code::kLeave);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->parameters.find_parameter(param::kActorNo), Value(2));
    EXPECT_EQ(left->parameters.find_parameter(param::kMasterClientId), Value(3));
}

TEST_P(TopologyJourney, EveryClientKindTravelsAndPlays) {
    const auto d = deploy();
    ASSERT_TRUE(d);
    for (const auto& kind : kClientKinds) {
        SCOPED_TRACE(kind.name);
        Traveller name(d->name_port(), kind);
        ASSERT_TRUE(name.ready());
        const auto regions = name.call(operation::kGetRegions);
        ASSERT_TRUE(regions);
        EXPECT_EQ(regions->return_code, return_code::kOk);
        EXPECT_FALSE(name.last_response_encrypted());
        EXPECT_EQ(regions->parameters.find_parameter(param::kRegion), Value(deployment_regions()));
        EXPECT_EQ(regions->parameters.find_parameter(param::kAddress),
                  Value(Strings(deployment_regions().size(), d->master_address())));

        play_one_room(*d, kind);
    }
}

// The lobby selection plus one parameter: the expected properties or the
// SQL filter of a request.
ParameterMap in_lobby(const ParameterMap& lobby, std::uint8_t key, Value value) {
    ParameterMap parameters = lobby;
    parameters[key] = std::move(value);
    return parameters;
}

TEST_P(TopologyJourney, MatchmakingFindsWhatOneProcessFinds) {
    const auto d = deploy();
    ASSERT_TRUE(d);
    std::vector<std::unique_ptr<Player>> seated;
    const auto property_table = [](const char* c0) {
        return table({{key(game_key::kLobbyPropertyNames), Value(Strings{"C0"})},
                      {Value("C0"), Value(c0)},
                      {Value("C1"), Value(5)},
                      {key(game_key::kMaxPlayers), byte(10)}});
    };

    {
        SCOPED_TRACE("join or create, then join by id");
        auto maker = travel(*d, kV18Encrypted, "maker", operation::kJoinGame,
                            {{param::kGameId, Value("made-here")},
                             {param::kCreateIfNotExists, byte(kJoinOrCreate)}});
        ASSERT_TRUE(maker);
        EXPECT_EQ(maker->actor, 1);
        auto joiner = travel(*d, kV16, "joiner", operation::kJoinGame,
                             {{param::kGameId, Value("made-here")}}, {}, kUntilTheGameIsKnown);
        ASSERT_TRUE(joiner);
        EXPECT_EQ(joiner->address, maker->address);
        EXPECT_EQ(joiner->actor, 2);
        seated.push_back(std::move(maker));
        seated.push_back(std::move(joiner));
    }

    // One room in a lobby of its own, opened with a listed property C0, an
    // unlisted C1, a player TTL and an empty-room TTL.
    const ParameterMap mm_lobby{{param::kLobbyName, Value("mm")}};
    auto host = travel(*d, kV16, "host", operation::kCreateGame,
                       {{param::kGameId, Value("mm-room")}, {param::kLobbyName, Value("mm")}},
                       {{param::kGameProperties, property_table("gold")},
                        {param::kPlayerTTL, Value(60000)},
                        {param::kEmptyRoomTTL, Value(4000)}});
    ASSERT_TRUE(host);
    seated.push_back(std::move(host));

    const struct {
        const char* name;
        ClientKind kind;
        Value expected;
        std::int16_t return_code;
    } by_properties[] = {
        {"a listed custom property", kV18, table({{Value("C0"), Value("gold")}}), 0},
        {"an unlisted custom property", kV18Encrypted, table({{Value("C1"), Value(5)}}), 0},
        {"the player TTL", kV16, table({{key(game_key::kPlayerTtl), Value(60000)}}), 0},
        {"the empty-room TTL", kV16Encrypted, table({{key(game_key::kEmptyRoomTtl), Value(4000)}}),
         0},
        {"the maximum of players", kV18, table({{key(game_key::kMaxPlayers), byte(10)}}), 0},
        {"the listed names", kV16,
         table({{key(game_key::kLobbyPropertyNames), Value(Strings{"C0"})}}), 0},
        {"another value", kV18, table({{Value("C0"), Value("lead")}}),
         return_code::kNoMatchingGame},
        {"a well-known key of another type", kV18, table({{key(game_key::kMaxPlayers), Value(10)}}),
         return_code::kNoMatchingGame},
    };
    int seeker_number = 0;
    for (const auto& row : by_properties) {
        SCOPED_TRACE(std::string("join random by ") + row.name);
        auto seeker = master_client(*d, fmt::format("seeker-{}", ++seeker_number), row.kind);
        ASSERT_TRUE(seeker);
        const auto parameters = in_lobby(mm_lobby, param::kGameProperties, row.expected);
        const auto answer = call_with_retry(*seeker, operation::kJoinRandomGame, parameters,
                                            row.return_code == 0 ? kUntilTheGameIsKnown : Retry{});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->return_code, row.return_code) << describe(answer);
        if (row.return_code != 0) {
            EXPECT_EQ(answer->debug_message, "No matching game found");
            continue;
        }
        if (answer->return_code != 0)
            continue;
        EXPECT_EQ(text_parameter(*answer, param::kGameId), "mm-room");
        seeker->disconnect();
        ASSERT_TRUE(seeker->wait_disconnected());
        auto player = enter_game(*d, row.kind, ticket_of(*answer, ""), operation::kJoinGame);
        ASSERT_TRUE(player);
        seated.push_back(std::move(player));
    }

    // The same room in an SQL lobby.
    const ParameterMap sql_lobby{{param::kLobbyName, Value("sql")},
                                 {param::kLobbyType, byte(kSqlLobbyType)}};
    ParameterMap sql_create = sql_lobby;
    sql_create[param::kGameId] = Value("sql-room");
    auto sql_host = travel(*d, kV18, "sql-host", operation::kCreateGame, sql_create,
                           {{param::kGameProperties, property_table("gold")}});
    ASSERT_TRUE(sql_host);
    Player& sql_owner = *sql_host;
    seated.push_back(std::move(sql_host));

    auto finder = master_client(*d, "finder", kV16Encrypted);
    ASSERT_TRUE(finder);
    const auto sql_list = [&](const std::string& filter) {
        return finder->call(operation::kSqlGameList,
                            in_lobby(sql_lobby, param::kData, Value(filter)));
    };
    const struct {
        const char* filter;
        std::set<std::string> ids;
    } listed[] = {
        {"C0 = 'gold'", {"sql-room"}},
        {"C1 = 5", {"sql-room"}},
        {"C0 = 'lead'", {}},
    };
    for (const auto& row : listed) {
        SCOPED_TRACE(std::string("SQL game list for ") + row.filter);
        std::optional<ser::OperationResponseMessage> answer;
        const bool as_one_process = eventually(
            [&] {
                answer = sql_list(row.filter);
                return answer && answer->return_code == 0 && ids_in(answer->parameters) == row.ids;
            },
            row.ids.empty() ? std::chrono::milliseconds(0) : kPatience);
        ASSERT_TRUE(answer);
        EXPECT_TRUE(as_one_process) << describe(answer) << " " << text_of(answer->parameters);
        if (!row.ids.empty()) {
            EXPECT_EQ(show(entry_in(answer->parameters, "sql-room")),
                      text_of(listed_entry(1, 10, {{Value("C0"), Value("gold")}})));
        }
    }

    const struct {
        const char* filter;
        ClientKind kind;
        std::int16_t return_code;
    } sql_random[] = {
        {"C0 = 'gold'", kV18, 0},
        {"C1 = 5", kV16, 0},
        {"C0 = 'lead'", kV18Encrypted, return_code::kNoMatchingGame},
    };
    for (const auto& row : sql_random) {
        SCOPED_TRACE(std::string("SQL join random for ") + row.filter);
        auto seeker = master_client(*d, fmt::format("seeker-{}", ++seeker_number), row.kind);
        ASSERT_TRUE(seeker);
        const auto answer = call_with_retry(*seeker, operation::kJoinRandomGame,
                                            in_lobby(sql_lobby, param::kData, Value(row.filter)),
                                            row.return_code == 0 ? kUntilTheGameIsKnown : Retry{});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->return_code, row.return_code) << describe(answer);
        if (answer->return_code != 0 || row.return_code != 0)
            continue;
        EXPECT_EQ(text_parameter(*answer, param::kGameId), "sql-room");
        seeker->disconnect();
        ASSERT_TRUE(seeker->wait_disconnected());
        auto player = enter_game(*d, row.kind, ticket_of(*answer, ""), operation::kJoinGame);
        ASSERT_TRUE(player);
        seated.push_back(std::move(player));
    }

    {
        SCOPED_TRACE("a listed property changed in the room");
        const auto changed =
            sql_owner.client->call(operation::kSetProperties,
                                   {{param::kProperties, table({{Value("C0"), Value("silver")}})}});
        ASSERT_EQ(describe(changed), "0 ");
        std::optional<ser::OperationResponseMessage> answer;
        EXPECT_TRUE(eventually(
            [&] {
                answer = sql_list("C0 = 'silver'");
                return answer && ids_in(answer->parameters) == std::set<std::string>{"sql-room"};
            },
            kPatience))
            << describe(answer);
        auto seeker = master_client(*d, fmt::format("seeker-{}", ++seeker_number), kV18);
        ASSERT_TRUE(seeker);
        const auto found = call_with_retry(
            *seeker, operation::kJoinRandomGame,
            in_lobby(sql_lobby, param::kData, Value("C0 = 'silver'")), kUntilTheGameIsKnown);
        EXPECT_EQ(describe(found), "0 ");
        const auto old = seeker->call(operation::kJoinRandomGame,
                                      in_lobby(sql_lobby, param::kData, Value("C0 = 'gold'")));
        EXPECT_EQ(describe(old), "32760 No matching game found");
    }
}

// A lobby listener that keeps every game list it is sent.
class Viewer {
public:
    explicit Viewer(Deployment& d, const std::string& user_id)
        : client_(master_client(d, user_id)) {
        if (!client_)
            return;
        const auto joined = client_->call(operation::kJoinLobby);
        EXPECT_EQ(describe(joined), "0 ");
        const auto list = client_->wait_event(event_code::kGameList);
        EXPECT_TRUE(list);
        joined_ = list.has_value();
    }

    bool joined() const { return joined_; }
    Traveller& client() { return *client_; }

    // Waits for an update in which `id` shows `expected`; the last entry
    // of `id` seen.
    bool update_shows(const std::string& id, const Value& expected, std::string& seen) {
        const auto deadline = std::chrono::steady_clock::now() + kListPatience;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto list =
                client_->wait_event(event_code::kGameList, std::chrono::milliseconds(200));
            if (!list)
                continue;
            if (const auto* entry = entry_in(list->parameters, id)) {
                seen = show(entry);
                if (*entry == expected)
                    return true;
            }
        }
        return false;
    }

private:
    std::unique_ptr<Traveller> client_;
    bool joined_ = false;
};

// The full list a client gets when it joins the default lobby now.
std::optional<ParameterMap> full_list(Deployment& d) {
    auto client = master_client(d, "glance");
    if (!client || describe(client->call(operation::kJoinLobby)) != "0 ")
        return std::nullopt;
    auto list = client->wait_event(event_code::kGameList);
    client->disconnect();
    if (!list)
        return std::nullopt;
    return std::move(list->parameters);
}

// Waits until the full list shows `id` as `expected` (null: not listed).
bool full_list_shows(Deployment& d, const std::string& id, const Value* expected,
                     std::string& seen) {
    return eventually(
        [&] {
            const auto list = full_list(d);
            if (!list)
                return false;
            const Value* entry = entry_in(*list, id);
            seen = show(entry);
            return expected == nullptr ? entry == nullptr : entry != nullptr && *entry == *expected;
        },
        kPatience);
}

TEST_P(TopologyJourney, ListsStatisticsAndFriendsSeeEveryGame) {
    DeploymentOptions options;
    options.admin_http = true;
    const auto d = deploy(options);
    ASSERT_TRUE(d);
    Viewer viewer(*d, "viewer");
    ASSERT_TRUE(viewer.joined());

    // Every room first, so that one period's updates and statistics can
    // show them all: "listed" lists C0 but not C1, "hidden" will hide, and
    // two players sit in a lobby of its own.
    auto lister = travel(
        *d, kV18, "lister", operation::kCreateGame, {{param::kGameId, Value("listed")}},
        {{param::kGameProperties, table({{key(game_key::kLobbyPropertyNames), Value(Strings{"C0"})},
                                         {Value("C0"), Value("gold")},
                                         {Value("C1"), Value(5)},
                                         {key(game_key::kMaxPlayers), byte(4)}})}});
    ASSERT_TRUE(lister);
    auto hider = travel(*d, kV16Encrypted, "hider", operation::kCreateGame,
                        {{param::kGameId, Value("hidden")}});
    ASSERT_TRUE(hider);
    const ParameterMap stats_lobby{{param::kLobbyName, Value("stats")}};
    ParameterMap stats_room = stats_lobby;
    stats_room[param::kGameId] = Value("stats-room");
    auto dan = travel(*d, kV16, "dan", operation::kCreateGame, stats_room);
    ASSERT_TRUE(dan);
    auto eve = travel(*d, kV18Encrypted, "eve", operation::kJoinGame, stats_room, {},
                      kUntilTheGameIsKnown);
    ASSERT_TRUE(eve);

    const Value gold = listed_entry(1, 4, {{Value("C0"), Value("gold")}});
    {
        SCOPED_TRACE("listed properties in the lobby's updates");
        std::string seen;
        EXPECT_TRUE(viewer.update_shows("listed", gold, seen)) << seen;
    }
    {
        SCOPED_TRACE("application statistics count every game and player");
        // listed, hidden and stats-room; the four seated players; the viewer.
        std::string seen;
        EXPECT_TRUE(eventually(
            [&] {
                const auto statistics = viewer.client().wait_event(event_code::kAppStatistics,
                                                                   std::chrono::milliseconds(200));
                if (!statistics)
                    return false;
                seen = text_of(statistics->parameters);
                return statistics->parameters.find_parameter(param::kGameCount) == Value(3) &&
                       statistics->parameters.find_parameter(param::kPeerCount) == Value(4) &&
                       statistics->parameters.find_parameter(param::kMasterPeerCount) == Value(1);
            },
            kListPatience))
            << seen;
    }
    {
        SCOPED_TRACE("listed properties in the full list");
        std::string seen;
        EXPECT_TRUE(full_list_shows(*d, "listed", &gold, seen)) << seen;
    }
    {
        SCOPED_TRACE("a listed property changed in the room");
        ASSERT_EQ(describe(lister->client->call(
                      operation::kSetProperties,
                      {{param::kProperties, table({{Value("C0"), Value("silver")}})}})),
                  "0 ");
        const Value silver = listed_entry(1, 4, {{Value("C0"), Value("silver")}});
        std::string seen;
        EXPECT_TRUE(full_list_shows(*d, "listed", &silver, seen)) << seen;
    }
    {
        SCOPED_TRACE("lobby statistics count the players where they play");
        auto asker = master_client(*d, "asker");
        ASSERT_TRUE(asker);
        std::optional<ser::OperationResponseMessage> answer;
        const auto counted = [&] {
            answer = asker->call(operation::kLobbyStatistics, stats_lobby);
            return answer && answer->return_code == 0 &&
                   answer->parameters.find_parameter(param::kLobbyName) ==
                       Value(Strings{"stats"}) &&
                   answer->parameters.find_parameter(param::kLobbyType) == Value(ser::Bytes{0}) &&
                   answer->parameters.find_parameter(param::kGameCount) == Value(Ints{1}) &&
                   answer->parameters.find_parameter(param::kPeerCount) == Value(Ints{2});
        };
        EXPECT_TRUE(eventually(counted, kPatience))
            << (answer ? text_of(answer->parameters) : describe(answer));
        asker->disconnect();

        // The event after a token's authentication tells the same.
        const std::string token = name_server_token(*d, kV18, "newcomer");
        Traveller newcomer(d->master_port());
        ASSERT_TRUE(newcomer.ready());
        ASSERT_EQ(
            describe(newcomer.call(operation::kAuthenticate, {{param::kToken, Value(token)}})),
            "0 ");
        const auto statistics = newcomer.wait_event(event_code::kLobbyStatistics);
        ASSERT_TRUE(statistics);
        const auto* names =
            statistics->parameters.find_parameter(param::kLobbyName).get_if<Strings>();
        const auto* games = statistics->parameters.find_parameter(param::kGameCount).get_if<Ints>();
        const auto* players =
            statistics->parameters.find_parameter(param::kPeerCount).get_if<Ints>();
        ASSERT_TRUE(names && games && players);
        const auto at = std::find(names->begin(), names->end(), "stats") - names->begin();
        ASSERT_LT(at, static_cast<std::ptrdiff_t>(names->size()))
            << text_of(statistics->parameters);
        EXPECT_EQ(games->at(at), 1);
        EXPECT_EQ(players->at(at), 2);
        newcomer.disconnect();
    }
    {
        SCOPED_TRACE("the admin API of the master's process counts them too");
        nlohmann::json seen;
        EXPECT_TRUE(eventually(
            [&] {
                const auto answer = http_get(d->master_admin_port(), "/apps/demo/lobbies");
                if (!answer || answer->status != 200)
                    return false;
                for (const auto& lobby : answer->json()) {
                    if (lobby.value("name", "") == "stats0") {
                        seen = lobby;
                        return lobby.value("games_count", 0) == 1 &&
                               lobby.value("peer_count", 0) == 2;
                    }
                }
                return false;
            },
            kPatience))
            << seen.dump();
    }
    {
        SCOPED_TRACE("find friends sees the players where they play");
        auto seeker = master_client(*d, "friend");
        ASSERT_TRUE(seeker);
        const Strings asked{"dan", "nobody", "hider"};
        std::optional<ser::OperationResponseMessage> answer;
        EXPECT_TRUE(eventually(
            [&] {
                answer = seeker->call(operation::kFindFriends,
                                      {{param::kFindFriendsResponseOnlineList, Value(asked)}});
                return answer && answer->return_code == 0 &&
                       answer->parameters.find_parameter(param::kFindFriendsResponseOnlineList) ==
                           Value(std::vector<bool>{true, false, true});
            },
            kPatience))
            << (answer ? text_of(answer->parameters) : describe(answer));
        // A seated player's record names no game any more.
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->parameters.find_parameter(param::kFindFriendsResponseRoomIdList),
                  Value(Strings{"", "", ""}));
        seeker->disconnect();
    }
    {
        SCOPED_TRACE("a hidden room leaves every list");
        const Value shown = listed_entry(1, 0);
        std::string seen;
        ASSERT_TRUE(full_list_shows(*d, "hidden", &shown, seen)) << seen;
        ASSERT_EQ(describe(hider->client->call(
                      operation::kSetProperties,
                      {{param::kProperties, table({{key(game_key::kIsVisible), Value(false)}})}})),
                  "0 ");
        EXPECT_TRUE(viewer.update_shows("hidden", kRemovalMarker, seen)) << seen;
        EXPECT_TRUE(full_list_shows(*d, "hidden", nullptr, seen)) << seen;
    }
}

INSTANTIATE_TEST_SUITE_P(Topologies, TopologyJourney, kEveryTopology, topology_test_name);

}  // namespace
}  // namespace tarko::e2e
