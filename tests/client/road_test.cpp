// The road client's C++ layer along the road: regions, lobbies, refusals
// that keep it in the lobby, refusals that end the road, a game server
// reached directly, and the automatic way back into a room's seat after the
// network went silent.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "client/client.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server_process.hpp"

namespace tarko::client {
namespace {

namespace return_code = ::server::return_code;
namespace operation = ::server::operation;
using e2e::kPatience;
using e2e::ServerProcess;

// Services `clients` until `who` reports `kind`; its other events are
// dropped on the way.
std::optional<ClientEvent> await(Client& who, EventKind kind, std::vector<Client*> clients = {}) {
    clients.push_back(&who);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
        for (Client* client : clients)
            client->service();
        while (auto event = who.poll()) {
            if (event->kind == kind)
                return event;
        }
        ::poll(nullptr, 0, 2);
    }
    return std::nullopt;
}

class Road : public ::testing::Test {
protected:
    explicit Road(const std::string& extra = {})
        : ports_(e2e::free_udp_ports(3)),
          server_(e2e::three_role_config(ports_[0], ports_[1], ports_[2]) + extra) {}

    void SetUp() override { ASSERT_TRUE(server_.wait_for_line("Listening on UDP ports")); }

    ClientConfig config(const std::string& user) const {
        ClientConfig c;
        c.name_server = fmt::format("127.0.0.1:{}", ports_[0]);
        c.app_id = "demo";
        c.user_id = user;
        return c;
    }

    // A client that got CONNECTED.
    std::unique_ptr<Client> connected(ClientConfig c) {
        auto client = std::make_unique<Client>(std::move(c));
        EXPECT_TRUE(client->connect().ok());
        EXPECT_TRUE(await(*client, EventKind::Connected));
        return client;
    }

    std::vector<std::uint16_t> ports_;
    ServerProcess server_;
};

JoinRequest room(const std::string& id, JoinMode mode = JoinMode::JoinOrCreate) {
    JoinRequest request;
    request.mode = mode;
    request.game_id = id;
    return request;
}

TEST_F(Road, RegionsComeFirstAndLobbiesListTheirRooms) {
    Client client(config("lister"));
    ASSERT_TRUE(client.connect().ok());
    const auto regions = await(client, EventKind::Regions);
    ASSERT_TRUE(regions);
    const auto& table = **regions->content.get_if<ser::HashtablePtr>();
    EXPECT_EQ(table.at(ser::Value("eu")), ser::Value(fmt::format("127.0.0.1:{}", ports_[1])));
    ASSERT_TRUE(await(client, EventKind::Connected));

    auto host = connected(config("host"));
    ASSERT_TRUE(host->join(room("listed")).ok());
    ASSERT_TRUE(await(*host, EventKind::Joined));

    ASSERT_TRUE(client.join_lobby({}).ok());
    const auto list = await(client, EventKind::GameList, {host.get()});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->code, ::server::event_code::kGameList);
    EXPECT_TRUE((*list->content.get_if<ser::HashtablePtr>())->contains(ser::Value("listed")));

    ASSERT_TRUE(client.lobby_statistics().ok());
    const auto statistics = await(client, EventKind::LobbyStatistics, {host.get()});
    ASSERT_TRUE(statistics);
    EXPECT_FALSE(statistics->content.get_if<ser::ObjectArray>()->items.empty());
}

TEST_F(Road, ARefusedJoinKeepsTheClientInTheLobby) {
    auto client = connected(config("refused"));
    ASSERT_TRUE(client->join(room("missing", JoinMode::JoinExisting)).ok());
    EXPECT_EQ(client->state(), ClientState::Joining);
    const auto error = await(*client, EventKind::Error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, operation::kJoinGame);
    EXPECT_EQ(error->return_code, return_code::kGameDoesNotExist);
    EXPECT_EQ(client->state(), ClientState::Lobby);
    ASSERT_TRUE(client->join(room("missing")).ok());
    EXPECT_TRUE(await(*client, EventKind::Joined));
}

TEST_F(Road, ARegionTheNameServerDoesNotOfferEndsTheRoad) {
    auto c = config("wanderer");
    c.region = "atlantis";
    Client client(c);
    ASSERT_TRUE(client.connect().ok());
    const auto end = await(client, EventKind::Disconnected);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, static_cast<std::uint8_t>(DisconnectReason::Address));
    EXPECT_NE(end->message.find("atlantis"), std::string::npos) << end->message;
    EXPECT_EQ(client.state(), ClientState::Idle);
}

class CrowdedRoad : public Road {
protected:
    CrowdedRoad() : Road("MaxConnections: 1\n") {}
};

TEST_F(CrowdedRoad, ARefusedAuthenticationIsAnErrorThenTheEnd) {
    // The first client holds the one place.
    auto first = connected(config("first"));
    ASSERT_TRUE(first->join(room("crowd")).ok());
    ASSERT_TRUE(await(*first, EventKind::Joined));
    Client second(config("second"));
    ASSERT_TRUE(second.connect().ok());
    const auto error = await(second, EventKind::Error, {first.get()});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->return_code, return_code::kMaxCcuReached);
    const auto end = await(second, EventKind::Disconnected, {first.get()});
    ASSERT_TRUE(end);
    EXPECT_EQ(end->code, static_cast<std::uint8_t>(DisconnectReason::Authentication));
}

class DirectRoad : public Road {
protected:
    DirectRoad() : Road("      allow_unsolicited: true\n") {}
};

TEST_F(DirectRoad, AGameServerReachedDirectlyTakesJoinsByRoomId) {
    auto c = config("direct");
    c.direct_game_server = fmt::format("127.0.0.1:{}", ports_[2]);
    Client client(c);
    ASSERT_TRUE(client.connect().ok());
    ASSERT_TRUE(await(client, EventKind::Connected));
    EXPECT_EQ(client.join(room("anything", JoinMode::Random)).code, StatusCode::Argument);
    ASSERT_TRUE(client.join(room("straight")).ok());
    const auto joined = await(client, EventKind::Joined);
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->game_id, "straight");
    ASSERT_TRUE(client.leave().ok());
    ASSERT_TRUE(await(client, EventKind::Left));
    // Home again is the game server: the next join goes there.
    ASSERT_TRUE(client.join(room("straight")).ok());
    EXPECT_TRUE(await(client, EventKind::Joined));
}

// Cuts a connection off without a word to either side, as a network change
// does: the client's socket is replaced by one that sends into a hole that
// never answers, so the client and the server each find out by time-out.
class BlackHole {
public:
    BlackHole() : hole_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(hole_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    BlackHole(const BlackHole&) = delete;
    BlackHole& operator=(const BlackHole&) = delete;
    ~BlackHole() { ::close(hole_); }

    bool swallow(const Connection& connection) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        const int fresh = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const bool done =
            fresh >= 0 &&
            ::getsockname(hole_, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            ::connect(fresh, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::dup2(fresh, connection.fd()) == connection.fd();
        if (fresh >= 0)
            ::close(fresh);
        return done;
    }

private:
    int hole_;
};

RaiseRequest numbered(std::uint8_t code, std::int32_t number) {
    RaiseRequest request;
    request.code = code;
    request.content = ser::Value(number);
    request.receivers = ::server::receiver_group::kAll;
    return request;
}

struct AwayCase {
    const char* name;
    std::int32_t player_ttl_ms;
    bool seat_expires;  // the guest comes back only after its seat expired
};

class AutoRejoin : public Road, public ::testing::WithParamInterface<AwayCase> {};

// The guest's network goes silent while it sleeps. The server gives up on
// it first and keeps its seat (the host hears it went inactive); when the
// guest wakes up to the silence it travels back by itself: into its actor,
// with the events raised meanwhile in order, or, when the seat expired
// meanwhile, to the lobby with the server's reason.
TEST_P(AutoRejoin, ASilentNetworkBringsTheClientBackIntoItsSeat) {
    const AwayCase& away = GetParam();
    const std::string name = std::string("away-") + away.name;
    auto host = connected(config("host"));
    auto c = config("traveller");
    c.auto_rejoin = true;
    c.timeout_ms = 2000;
    c.rejoin_backoff_ms = 200;
    auto guest = connected(c);
    JoinRequest opening = room(name);
    opening.player_ttl = away.player_ttl_ms;
    ASSERT_TRUE(host->join(opening).ok());
    ASSERT_TRUE(await(*host, EventKind::Joined));
    ASSERT_TRUE(guest->join(room(name)).ok());
    const auto joined = await(*guest, EventKind::Joined, {host.get()});
    ASSERT_TRUE(joined);
    const std::int32_t number = joined->actor;
    ASSERT_TRUE(await(*host, EventKind::ActorJoined, {guest.get()}));

    BlackHole hole;
    ASSERT_TRUE(hole.swallow(*guest->connection()));
    const auto serial = guest->connection_serial();
    // Only the host is serviced meanwhile: the guest sleeps.
    const auto inactive = await(*host, EventKind::ActorLeft);
    ASSERT_TRUE(inactive);
    EXPECT_EQ(inactive->actor, number);
    EXPECT_TRUE(inactive->inactive);
    if (away.seat_expires) {
        const auto expired = await(*host, EventKind::ActorLeft);
        ASSERT_TRUE(expired);
        EXPECT_FALSE(expired->inactive);
    } else {
        for (std::int32_t i = 1; i <= 3; ++i)
            ASSERT_TRUE(host->raise_event(numbered(20, i)).ok());
    }

    const auto lost = await(*guest, EventKind::Rejoining, {host.get()});
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->code, static_cast<std::uint8_t>(DisconnectReason::Timeout));
    EXPECT_EQ(lost->game_id, name);
    EXPECT_EQ(guest->state(), ClientState::Rejoining);
    EXPECT_EQ(guest->join(room("elsewhere")).code, StatusCode::State);
    if (away.seat_expires) {
        const auto failed = await(*guest, EventKind::RejoinFailed, {host.get()});
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->return_code, return_code::kInactiveActorExpired);
        EXPECT_EQ(failed->message, "The inactive actor of this user has expired");
        EXPECT_EQ(failed->game_id, name);
        EXPECT_EQ(guest->state(), ClientState::Lobby);
        // Still on the road: another room takes it.
        ASSERT_TRUE(guest->join(room(name + "-next")).ok());
        EXPECT_TRUE(await(*guest, EventKind::Joined, {host.get()}));
        return;
    }
    const auto back = await(*guest, EventKind::Rejoined, {host.get()});
    ASSERT_TRUE(back);
    EXPECT_EQ(back->actor, number);
    EXPECT_EQ(back->missed_dropped, 0);
    EXPECT_EQ(guest->actor_number(), number);
    EXPECT_GT(guest->connection_serial(), serial);
    for (std::int32_t i = 1; i <= 3; ++i) {
        const auto missed = await(*guest, EventKind::Custom, {host.get()});
        ASSERT_TRUE(missed) << "missed event " << i;
        EXPECT_EQ(missed->content, ser::Value(i));
    }
    ASSERT_TRUE(host->raise_event(numbered(21, 4)).ok());
    const auto next = await(*guest, EventKind::Custom, {host.get()});
    ASSERT_TRUE(next);
    EXPECT_EQ(next->code, 21) << "an event came twice";
    const auto again = await(*host, EventKind::ActorJoined, {guest.get()});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->actor, number);
}

INSTANTIATE_TEST_SUITE_P(Away, AutoRejoin,
                         ::testing::Values(AwayCase{"kept", 30000, false},
                                           AwayCase{"expired", 1000, true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

// The network goes silent and the server goes away meanwhile: every journey
// back fails, a bounded number of them, each waiting longer than the one
// before; then the rejoin gives up and the road ends. (A game server that
// refuses the connection outright is gone with its game: nothing to rejoin.)
TEST_F(Road, AnAutomaticRejoinGivesUpAfterItsJourneys) {
    auto c = config("persistent");
    c.auto_rejoin = true;
    c.timeout_ms = 1000;
    c.rejoin_attempts = 3;
    c.rejoin_backoff_ms = 100;
    auto guest = connected(c);
    JoinRequest opening = room("doomed");
    opening.player_ttl = 30000;
    ASSERT_TRUE(guest->join(opening).ok());
    ASSERT_TRUE(await(*guest, EventKind::Joined));
    BlackHole hole;
    ASSERT_TRUE(hole.swallow(*guest->connection()));
    server_.signal(SIGKILL);
    ASSERT_TRUE(await(*guest, EventKind::Rejoining));
    const auto serial = guest->connection_serial();
    const auto started = std::chrono::steady_clock::now();
    const auto failed = await(*guest, EventKind::RejoinFailed);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->return_code, 0);
    EXPECT_FALSE(failed->message.empty());
    // Journeys 2 and 3 waited 100 and 200 ms first.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    EXPECT_EQ(guest->connection_serial() - serial, 2U) << "three journeys, the first begun already";
    const auto end = guest->poll();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->kind, EventKind::Disconnected);
    EXPECT_EQ(guest->state(), ClientState::Idle);
}

}  // namespace
}  // namespace tarko::client
