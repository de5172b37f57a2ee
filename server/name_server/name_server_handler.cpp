#include "server/name_server/name_server_handler.hpp"

#include <string>
#include <vector>

#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/persistent_store.hpp"

namespace server {

using tarko::ser::OperationRequestMessage;
using tarko::ser::OperationResponseMessage;
using tarko::ser::Value;

void NameServerHandler::HandleOperationRequest(const OperationRequestMessage& request,
                                               bool encrypted,
                                               const tarko::enet::EnetCommandHeader& header) {
    // A peer with `persistent` already set never reaches the cases below, so it cannot
    // authenticate here a second time.
    if (header.channel != 0 || peer->persistent) {
        HandlerBase::HandleOperationRequest(request, encrypted, header);
        return;
    }
    switch (request.operation_code) {
        case operation::kGetRegions:
            get_regions(request);
            return;
        case operation::kAuthenticate:
        case operation::kAuthenticateOnce:
            authenticate_client(request, encrypted);
            return;
        default:
            HandlerBase::HandleOperationRequest(request, encrypted, header);
            return;
    }
}

void NameServerHandler::get_regions(const OperationRequestMessage& request) {
    const auto& regions = server_manager.regions();
    std::vector<std::string> addresses;
    addresses.reserve(regions.size());
    // Entry i of `addresses` belongs to region i, so both arrays need the same length. The region
    // is not passed to server_address: three regions give three lookups with the same arguments.
    for (std::size_t i = 0; i < regions.size(); ++i)
        addresses.push_back(
            server_manager.server_address(ServerType::MasterServer, peer->transport_protocol));
    OperationResponseMessage response;
    response.operation_code = request.operation_code;
    response.parameters[param::kRegion] = Value(regions);
    response.parameters[param::kAddress] = Value(std::move(addresses));
    send_response(std::move(response));
}

void NameServerHandler::authenticate_client(const OperationRequestMessage& request,
                                            bool encrypted) {
    authenticate_and_answer(request, encrypted, true, [this](OperationResponseMessage& response) {
        response.parameters[param::kUserId] = Value(peer->persistent->user_id);
        response.parameters[param::kAddress] = Value(
            server_manager.server_address(ServerType::MasterServer, peer->transport_protocol));
    });
}

}  // namespace server
