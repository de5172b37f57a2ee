#pragma once
// The authentication every role runs for operations 230 and 231: by token
// (the record waiting in the store) or by application id (a new record under
// the application's authentication and user-id rules, or the word of an
// authentication provider: a signed token checked at once, or the game's
// backend, whose answer comes later).

#include <cstdint>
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
//
// A client that asks for an authentication provider gets the provider's
// user id, whatever it sent. When the game's backend must answer first,
// `*provider_check` (when given) gets the id of the check under way: the
// caller cancels it (AuthProviders::cancel) when the client goes, and `done`
// runs when the backend answered.
void authenticate(ServerContext& manager, Peer& peer,
                  const tarko::ser::OperationRequestMessage& request, bool issue_token,
                  std::weak_ptr<bool> alive, AuthenticationDone done,
                  std::uint64_t* provider_check = nullptr);

}  // namespace server
