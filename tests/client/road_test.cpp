// The road client's C++ layer along the road: regions, lobbies, refusals
// that keep it in the lobby, refusals that end the road, and a game server
// reached directly.
#include <poll.h>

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

}  // namespace
}  // namespace tarko::client
