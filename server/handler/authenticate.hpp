#pragma once
// The authentication every role runs for operations 230 and 231: by token
// (the record waiting in the store) or by application id (a new record under
// the application's authentication and user-id rules).

#include <functional>
#include <memory>

#include "ser/value.hpp"

namespace server {

class Peer;
class ServerContext;

using AuthenticationDone = std::function<void(tarko::ser::OperationResponseMessage)>;

// Authenticates `peer` with `request` and hands the answer for the request's
// code to `done`. On success the peer holds its record; with `issue_token`
// the answer carries the record's token (parameter 221) and a token
// presentation renews it.
//
// A token presentation may be answered in a later tick: where other
// processes hold copies of records, the record may still be on its way (it
// is waited for up to the context's token-record patience), and the token
// must be claimed across the deployment before it is honoured. `done` is
// then called only while `alive` has not expired (the handler that owns
// `peer` is still there).
void authenticate(ServerContext& manager, Peer& peer,
                  const tarko::ser::OperationRequestMessage& request, bool issue_token,
                  std::weak_ptr<bool> alive, AuthenticationDone done);

}  // namespace server
