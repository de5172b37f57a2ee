#pragma once
// Drives the three client roles with an operation script decoded from
// arbitrary bytes: six clients (two per role) whose payloads go straight to
// their handlers, clock steps that run timers and slow updates, disconnects
// and reconnects. The transport under each client is connected but its
// datagrams go nowhere, so whatever the handlers answer is encoded, queued
// and dropped. Shared by the fuzzer and the test that replays its corpus.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/server_manager.hpp"
#include "server/client_factory.hpp"
#include "server/handler/handler_base.hpp"
#include "tests/enet/peer_harness.hpp"
#include "tests/runtime/manager_harness.hpp"

namespace server::fuzzing {

inline constexpr std::size_t kClientSlots = 6;
inline constexpr std::size_t kMaxPayload = 8192;

// One server of each role, announced but not bound here; the game server
// admits clients that come without a game.
inline ServerManagerConfig handler_driver_config() {
    auto role = [](ServerType type, std::uint16_t port, bool unsolicited) {
        ServerConfig config;
        config.type = type;
        config.port = port;
        config.served_elsewhere = true;
        config.allow_unsolicited = unsolicited;
        config.external_address = "127.0.0.1:" + std::to_string(port);
        return config;
    };
    return testing::quiet_config({role(ServerType::NameServer, 5058, false),
                                  role(ServerType::MasterServer, 5055, false),
                                  role(ServerType::GameServer, 5056, true)});
}

class HandlerDriver {
public:
    HandlerDriver() : manager_(handler_driver_config(), ServerManagerOptions{&clock_, {}}) {
        clock_.wait_step = std::chrono::milliseconds(1);
        for (std::size_t slot = 0; slot < kClientSlots; ++slot)
            connect(slot);
    }

    // Each operation is a byte: the low 3 bits choose what to do, the rest
    // pick the client.
    void run(std::span<const std::uint8_t> script) {
        std::size_t at = 0;
        while (at < script.size()) {
            const std::uint8_t op = script[at++];
            const std::size_t slot = (op >> 3) % kClientSlots;
            switch (op & 7) {
                case 0:
                case 1:
                case 2:
                case 3: {
                    // A message: two length bytes (little-endian), then the
                    // payload; operation 3 sends it on channel 1.
                    if (script.size() - at < 2)
                        return;
                    const std::size_t length =
                        std::min<std::size_t>(script[at] | (script[at + 1] << 8), kMaxPayload);
                    at += 2;
                    const auto payload = script.subspan(at, std::min(length, script.size() - at));
                    at += payload.size();
                    deliver(slot, (op & 7) == 3 ? 1 : 0, payload);
                    break;
                }
                case 4:
                    if (at < script.size())
                        pass(std::int64_t{script[at++]} * 50);
                    break;
                case 5:
                    if (auto* handler = live(slot))
                        handler->disconnect_peer();
                    break;
                case 6:
                    if (auto* handler = live(slot))
                        handler->disconnect_peer();
                    connect(slot);
                    break;
                case 7:
                    // Past the slow-update interval of the master server.
                    pass(5100);
                    break;
            }
            manager_.tick();
        }
    }

private:
    struct Client {
        std::unique_ptr<tarko::enet::testing::PeerHarness> transport;
        const HandlerBase* handler = nullptr;
    };

    void connect(std::size_t slot) {
        auto transport = std::make_unique<tarko::enet::testing::PeerHarness>();
        transport->connect();
        transport->socket.set_discard(true);
        const auto& config = manager_.servers_config()[slot % 3];
        auto handler = create_client_handler(manager_, config, transport->peer);
        auto& client = clients_[slot];
        // The old transport may still be referenced by a handler waiting
        // for its removal: kept until the end.
        if (client.transport)
            retired_.push_back(std::move(client.transport));
        client.transport = std::move(transport);
        client.handler = static_cast<const HandlerBase*>(handler.get());
        manager_.add_handler(std::move(handler));
    }

    // The slot's handler while the manager still has it.
    HandlerBase* live(std::size_t slot) {
        const auto* wanted = clients_[slot].handler;
        for (const auto& handler : manager_.handlers()) {
            if (handler.get() == wanted)
                return static_cast<HandlerBase*>(handler.get());
        }
        return nullptr;
    }

    void deliver(std::size_t slot, std::uint8_t channel, std::span<const std::uint8_t> payload) {
        auto* handler = live(slot);
        if (!handler)
            return;
        tarko::enet::EnetCommand command;
        command.header.type = tarko::enet::to_wire(tarko::enet::EnetCommandType::SendReliable);
        command.header.channel = channel;
        command.payload = tarko::enet::PayloadBuffer(payload);
        handler->handle_command(command);
    }

    void pass(std::int64_t ms) {
        clock_.advance(std::chrono::milliseconds(ms));
        manager_.tick();
        manager_.tick();
    }

    // Declared first: destroyed after the manager's handlers, which hold
    // their transport peers (and those peers use the harnesses' clocks).
    std::vector<std::unique_ptr<tarko::enet::testing::PeerHarness>> retired_;
    Client clients_[kClientSlots];
    testing::ManualLoopClock clock_;
    ServerManager manager_;
};

inline void run_handler_script(std::span<const std::uint8_t> script) {
    HandlerDriver driver;
    driver.run(script);
}

}  // namespace server::fuzzing
