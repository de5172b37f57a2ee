// What a connected client may make its handler do: it must send its Init
// within a few seconds or be dropped (staying alive at the transport is not
// enough), and key exchanges, which cost the server a third of a
// millisecond each, are answered only a few times a second per connection
// and per client address.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "enet/peer.hpp"
#include "ser/gp_binary_v18.hpp"
#include "server/name_server/name_server_handler.hpp"
#include "server/protocol/wire_codes.hpp"
#include "tests/enet/test_support.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::testing {
namespace {

using tarko::enet::testing::MemoryNetwork;
using tarko::enet::testing::MemorySocket;
using tarko::ser::Bytes;
using tarko::ser::GpBinaryV18;
using tarko::ser::MessageEnvelope;

Bytes limits_encoded(tarko::ser::ProtocolMessage message) {
    return *GpBinaryV18().encode_message(MessageEnvelope{std::move(message), false});
}

// A name-server client on a connected transport peer whose datagrams are
// kept, so that the handler's answers can be read back.
class Client {
public:
    Client(WorldHarness& world, MemoryNetwork& network, const char* ip, std::uint16_t port)
        : socket_(std::make_shared<MemorySocket>(
              network, tarko::enet::testing::endpoint("127.0.0.1", 5058))) {
        peer_ = std::make_shared<Peer>();
        peer_->protocol = std::make_unique<GpBinaryV18>();
        peer_->logger = std::make_shared<spdlog::logger>("limits");
        peer_->enet_peer = std::make_shared<tarko::enet::EnetPeer>(tarko::enet::EnetPeerConfig{});
        tarko::enet::AcceptedConnection accepted;
        accepted.peer_id = port;
        accepted.challenge = 7;
        peer_->enet_peer->accept(socket_, tarko::enet::testing::endpoint(ip, port), accepted);
        handler_ = std::make_unique<NameServerHandler>(world.manager, peer_, false);
        handler_->handle_state_report(tarko::enet::EnetConnectionState::Connected);
    }

    void send(const Bytes& payload) {
        tarko::enet::EnetCommand command;
        command.payload = tarko::enet::PayloadBuffer(payload);
        handler_->handle_command(command);
    }

    // Return codes of the key-exchange answers sent since the last call.
    std::vector<std::int16_t> key_exchange_answers() {
        peer_->enet_peer->flush(false);
        std::vector<std::int16_t> codes;
        for (const auto& datagram : socket_->sent) {
            for (const auto& command : tarko::enet::parse_datagram(datagram).commands) {
                if (!command.header.is(tarko::enet::EnetCommandType::SendReliable))
                    continue;
                auto message = GpBinaryV18().decode_message(command.payload.span());
                if (!message)
                    continue;
                const auto* answer =
                    std::get_if<tarko::ser::InternalOperationResponse>(&message->message);
                if (answer != nullptr && answer->operation_code == 0)
                    codes.push_back(answer->return_code);
            }
        }
        socket_->sent.clear();
        return codes;
    }

    tarko::enet::EnetPeer& transport() { return *peer_->enet_peer; }

private:
    std::shared_ptr<MemorySocket> socket_;
    std::shared_ptr<Peer> peer_;
    std::unique_ptr<NameServerHandler> handler_;
};

Bytes init_message() {
    tarko::ser::InitMessage init;
    init.protocol_major = 1;
    init.protocol_minor = 8;
    return limits_encoded(init);
}

Bytes key_exchange_request() {
    return *GpBinaryV18().begin_key_exchange();
}

TEST(HandlerLimits, AConnectionWithoutInitIsDroppedAfterTheDeadline) {
    const struct {
        const char* name;
        Bytes first_message;
        bool kept;
    } rows[] = {
        {"init", init_message(), true},
        {"http_init", Bytes{}, true},
        {"request_without_init", limits_encoded(tarko::ser::OperationRequestMessage{99, {}}),
         false},
        {"nothing", Bytes{}, false},
    };
    const std::string http_init = "POST /?init&app=demo&protocol=GpBinaryV18 HTTP/1.1\r\n\r\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WorldHarness world;
        MemoryNetwork network;
        Client client(world, network, "10.0.0.1", 4000);
        world.pass(1000);
        if (std::string(row.name) == "http_init")
            client.send(Bytes(http_init.begin(), http_init.end()));
        else if (!row.first_message.empty())
            client.send(row.first_message);
        world.pass(kInitDeadlineMs - 1000 - 10);
        EXPECT_EQ(client.transport().state(), tarko::enet::EnetConnectionState::Connected);
        world.pass(20);
        EXPECT_EQ(client.transport().state() == tarko::enet::EnetConnectionState::Connected,
                  row.kept);
        EXPECT_EQ(world.manager.world().counters.connections_without_init, row.kept ? 0U : 1U);
    }
}

TEST(HandlerLimits, KeyExchangesAreBoundedPerConnectionAndPerAddress) {
    WorldHarness world;
    MemoryNetwork network;
    constexpr std::int16_t kOk = tarko::ser::key_exchange_code::kOk;
    constexpr std::int16_t kRefused = tarko::ser::key_exchange_code::kServerSideFailed;
    const Bytes request = key_exchange_request();

    // One connection asking ten times within a second.
    Client busy(world, network, "10.0.0.1", 4000);
    for (int i = 0; i < 10; ++i)
        busy.send(request);
    std::vector<std::int16_t> expected(kKeyExchangesPerConnection, kOk);
    expected.resize(10, kRefused);
    EXPECT_EQ(busy.key_exchange_answers(), expected);
    EXPECT_EQ(world.manager.world().counters.refused_key_exchanges,
              10U - kKeyExchangesPerConnection);
    // The next second it may again.
    world.pass(1000);
    busy.send(request);
    EXPECT_EQ(busy.key_exchange_answers(), std::vector<std::int16_t>{kOk});

    // Many connections from one host share its allowance: a burst, then a
    // steady rate; another host has its own.
    world.pass(1000);
    std::vector<std::unique_ptr<Client>> crowd;
    const auto crowd_asks = [&](std::size_t connections) {
        std::size_t answered = 0;
        for (std::size_t i = 0; i < connections; ++i) {
            crowd.push_back(std::make_unique<Client>(
                world, network, "10.0.0.2", static_cast<std::uint16_t>(5000 + crowd.size())));
            crowd.back()->send(request);
            for (const auto code : crowd.back()->key_exchange_answers())
                answered += code == kOk ? 1 : 0;
        }
        return answered;
    };
    const LimitsConfig limits;
    const auto burst = static_cast<std::size_t>(limits.key_exchange_burst_per_address);
    const auto per_second = static_cast<std::size_t>(limits.key_exchanges_per_address);
    EXPECT_EQ(crowd_asks(burst + 10), burst);
    world.pass(1000);
    EXPECT_EQ(crowd_asks(per_second + 10), per_second);
    Client other(world, network, "10.0.0.3", 4000);
    other.send(request);
    EXPECT_EQ(other.key_exchange_answers(), std::vector<std::int16_t>{kOk});
}

}  // namespace
}  // namespace server::testing
