#pragma once
// The manager's store of persistent records: a record waits there for 30
// seconds after its client disconnected, until the client presents the token
// on its next connection (possibly in another process, reached by a transfer
// message over the IPC channel).

#include <cstdint>
#include <memory>
#include <string_view>

#include "ser/value.hpp"
#include "server/world/peer_persistent.hpp"
#include "server/world/world.hpp"

namespace server {

class ServerContext;

inline constexpr std::int64_t kPersistentPeerLifetimeMs = 30000;
inline constexpr std::uint8_t kPersistentTransferKind = 2;

// A token is good once in the whole deployment. The process that takes a
// stored record claims its token first: a child asks its parent (kind 3,
// answered with kind 4), the parent decides for its children and, in a
// cluster, asks Redis. Once a claim is granted every process hears that the
// token is spent (kind 5) and drops its copies of the record.
inline constexpr std::uint8_t kTokenClaimKind = 3;
inline constexpr std::uint8_t kTokenClaimAnswerKind = 4;
inline constexpr std::uint8_t kTokenSpentKind = 5;
namespace claim_param {
inline constexpr std::uint8_t kClaimId = 1;  // int64, chosen by the asking child
inline constexpr std::uint8_t kGranted = 2;  // bool
}  // namespace claim_param
// How long a claim is remembered: past the life of every copy of the record,
// which each process stores for kPersistentPeerLifetimeMs on arrival.
inline constexpr std::int64_t kTokenClaimLifetimeMs = kPersistentPeerLifetimeMs + 10000;

// Takes `record` into the store for kPersistentPeerLifetimeMs. A record
// without an application is dropped; a reservation of a game that a game
// server has opened already is released. `origin` names the process the
// record came from (kLocalOrigin: this one, whose departing client left it;
// then every other process gets a copy, so that the client's next server
// finds it wherever it runs).
void store_persistent_peer(ServerContext& manager, std::unique_ptr<PeerPersistent> record,
                           Origin origin = kLocalOrigin);

// Removes and returns the first stored record with `token`, or null. With
// `renew` the record gets a fresh token.
std::unique_ptr<PeerPersistent> take_persistent_peer(ServerContext& manager, std::string_view token,
                                                     bool renew);

// True when a stored record has `token`.
bool holds_persistent_peer(ServerContext& manager, std::string_view token);

// The transfer record (event kind 2) that hands `record` to another process.
tarko::ser::EventMessage persistent_transfer_message(const PeerPersistent& record);
// Builds the transfer of `record` and hands it to the manager's broadcast.
void send_persistent_transfer(ServerContext& manager, const PeerPersistent& record);
// Stores the record carried by a transfer from the process `origin`; a
// transfer that cannot be decoded, or whose application is unknown, is logged
// and dropped.
void receive_persistent_transfer(ServerContext& manager, const tarko::ser::EventMessage& message,
                                 Origin origin = kLocalOrigin);
// Removes the stored records that came from `origin`; how many went.
std::size_t drop_persistent_peers_from(ServerContext& manager, Origin origin);
// Removes the stored records with `token` (it was spent elsewhere).
std::size_t drop_persistent_peers_with_token(ServerContext& manager, std::string_view token);

// The record telling every process that `token` was spent.
tarko::ser::EventMessage token_spent_message(std::string_view token);
// The claim a child sends its parent, and the parent's answer.
tarko::ser::EventMessage token_claim_message(std::string_view token, std::int64_t claim_id);
tarko::ser::EventMessage token_claim_answer(std::int64_t claim_id, bool granted);

}  // namespace server
