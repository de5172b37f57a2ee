/*
 * Builds the server side of a newly connected client and wires the transport to it.
 * create_client_handler fills a Peer with transport, logger and protocol, lets make_role_handler
 * choose the handler for the server's role, and then installs three callbacks that forward log
 * lines, state changes and commands. The Peer is completed before the handler is constructed, and
 * the callbacks are installed last, when there is a handler for them to reach.
 */
#include "server/client_factory.hpp"

#include <fmt/format.h>

#include "enet/endpoint.hpp"
#include "log/logger.hpp"
#include "ser/gp_binary_v18.hpp"
#include "server/game_server/game_server_handler.hpp"
#include "server/master_server/master_server_handler.hpp"
#include "server/name_server/name_server_handler.hpp"
#include "server/server_context.hpp"

namespace server {

using tarko::enet::EnetCommand;
using tarko::enet::EnetConnectionState;
using tarko::enet::LogLevel;

namespace {

// The switch has no default; a type outside the three roles falls through to the null result,
// which the caller passes on.
std::unique_ptr<HandlerBase> make_role_handler(ServerContext& manager, const ServerConfig& config,
                                               std::shared_ptr<Peer> client) {
    switch (config.type) {
        case ServerType::NameServer:
            return std::make_unique<NameServerHandler>(manager, std::move(client),
                                                       config.allow_unsolicited);
        case ServerType::MasterServer:
            return std::make_unique<MasterServerHandler>(manager, std::move(client),
                                                         config.allow_unsolicited);
        case ServerType::GameServer:
            return std::make_unique<GameServerHandler>(manager, std::move(client),
                                                       config.allow_unsolicited);
    }
    return nullptr;
}

}  // namespace

std::unique_ptr<ClientHandler> create_client_handler(
    ServerContext& manager, const ServerConfig& config,
    std::shared_ptr<tarko::enet::EnetPeer> transport) {
    auto client = std::make_shared<Peer>();
    client->enet_peer = transport;
    client->logger = make_console_logger(fmt::format(
        "Peer {}@{}", transport->peer_id(), tarko::enet::endpoint_text(transport->endpoint())));
    client->protocol = std::make_unique<tarko::ser::GpBinaryV18>();
    client->logger->info("Peer {} constructed with {} handler", transport->peer_id(),
                         server_type_name(config.type));

    // The handler receives its own copy of the shared pointer, so client stays usable below for
    // its logger.
    auto handler = make_role_handler(manager, config, client);
    // Returning here leaves the transport without any of the callbacks below.
    if (!handler)
        return nullptr;

    // The handler detaches these in its destructor, so the raw pointers
    // never outlive it.
    HandlerBase* target = handler.get();
    // The logger belongs to the Peer, so this pointer is good only as long as the Peer lives and
    // keeps that logger.
    spdlog::logger* logger = client->logger.get();
    transport->set_log_callback([logger](LogLevel level, const std::string& text) {
        switch (level) {
            case LogLevel::Warning:
                logger->warn("[ENet] {}", text);
                break;
            case LogLevel::Error:
                logger->error("[ENet] {}", text);
                break;
            // All remaining transport levels go to trace, which keeps them out of the log unless
            // the logger's level is lowered that far.
            default:
                logger->trace("[ENet] {}", text);
                break;
        }
    });
    transport->set_state_callback(
        [target](EnetConnectionState state) { target->handle_state_report(state); });
    transport->set_command_callback(
        [target](EnetCommand command) { target->handle_command(command); });
    // Handing over ownership does not move the handler object, so the target captured above
    // remains valid.
    return handler;
}

}  // namespace server
