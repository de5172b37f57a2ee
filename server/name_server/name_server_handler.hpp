#pragma once
// The name server role: authentication with an application id (issuing the
// token the client carries on) and the list of regions with a master-server
// address for each.

#include "server/handler/handler_base.hpp"

namespace server {

class NameServerHandler final : public HandlerBase {
public:
    using HandlerBase::HandlerBase;

    ServerType role() const override { return ServerType::NameServer; }

    void HandleOperationRequest(const tarko::ser::OperationRequestMessage& request, bool encrypted,
                                const tarko::enet::EnetCommandHeader& header) override;

private:
    void get_regions(const tarko::ser::OperationRequestMessage& request);
    void authenticate_client(const tarko::ser::OperationRequestMessage& request, bool encrypted);
};

}  // namespace server
