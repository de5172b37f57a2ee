#pragma once
// The authentication every role runs for operations 230 and 231: by token
// (the record waiting in the store) or by application id (a new record under
// the application's authentication and user-id rules).

#include "ser/value.hpp"

namespace server {

class Peer;
class ServerContext;

// Authenticates `peer` with `request` and returns the answer for the
// request's code. On success the peer holds its record; with `issue_token`
// the answer carries the record's token (parameter 221) and a token
// presentation renews it.
tarko::ser::OperationResponseMessage authenticate(
    ServerContext& manager, Peer& peer, const tarko::ser::OperationRequestMessage& request,
    bool issue_token);

}  // namespace server
