#pragma once
// The accepting side of the handshake, before any peer exists: the reply to
// a Connect (the VerifyConnect) and the proof that completes a connection.
//
// A connection completes only when its address has shown that it receives
// what the server sends: the client must acknowledge the VerifyConnect in a
// datagram whose header carries the peer id the VerifyConnect assigned, and
// the acknowledgement must echo the sent time of a datagram that carried the
// VerifyConnect, exactly as every client does. Both values come from a
// keyed hash of the client's address, port and challenge under a secret of
// the server's:
//   - the peer id is the hash's low 16 bits when that id is free, else a
//     free id drawn at random: 1 in 65,534 for a sender that cannot read
//     the reply;
//   - the sent time is the server's clock moved back by 0 to 15 ms so that
//     its low four bits equal four more bits of the hash: 1 in 16 more, and
//     a value no client can tell from a datagram that waited in the server
//     for a few milliseconds.
// The sent time is checked by its low bits and its age (a few seconds at
// most), not against the VerifyConnects this half-open connection sent: a
// client whose half-open connection was evicted under a flood and made
// again by its repeated Connect (with the same id, drawn from the same
// hash) still completes with the VerifyConnect it got first. A wrong guess
// ends the half-open connection, so every guess costs the sender a new
// Connect: about 2^20 forged Connects and completions (59 MB) per blind
// connection, while each of them brings the victim at most three times its
// own size.

#include <cstdint>
#include <span>

#include "enet/address_key.hpp"
#include "enet/command.hpp"
#include "enet/datagram.hpp"
#include "enet/half_open.hpp"
#include "enet/keyed_hash.hpp"

namespace tarko::enet {

// Before an address has proven that it receives, it is sent at most this
// many bytes per byte received from it (the limit of RFC 9000, 8.1).
inline constexpr std::uint32_t kAmplificationLimit = 3;
// A VerifyConnect goes again only when at least this long has passed since
// the last one: a burst of datagrams from a client that missed it needs
// one answer.
inline constexpr std::uint32_t kVerifyResendSpacingMs = 50;
// The VerifyConnect's sequence number on the control channel: the first
// reliable command the server sends.
inline constexpr std::uint32_t kVerifyConnectSeq = 1;

// The id the handshake prefers for `address` and `challenge`.
std::uint16_t preferred_peer_id(const KeyedHash& secret, const AddressKey& address,
                                std::uint32_t challenge);

// The sent time of a datagram carrying the VerifyConnect of `entry`, built
// at `now_ms`: the largest time not after `now_ms` whose low four bits are
// the entry's.
std::uint32_t verify_stamp(const KeyedHash& secret, const HalfOpen& entry, std::uint32_t now_ms);

// How old the echoed sent time of a completion may be.
inline constexpr std::uint32_t kStampLifetimeMs = 10000;

// Builds the datagram carrying the VerifyConnect of `entry` with sent time
// `stamp`; its size.
std::size_t build_verify_connect(const HalfOpen& entry, std::uint32_t stamp, bool use_crc,
                                 DatagramBuffer& out);

// Whether `ack` (an acknowledgement of the VerifyConnect) in a datagram with
// `header`, arriving at `now_ms`, proves that the sender received a
// VerifyConnect for `entry`.
bool proves_receipt(const KeyedHash& secret, const HalfOpen& entry,
                    const EnetDatagramHeader& header, const EnetCommandHeader& ack,
                    std::uint32_t now_ms);

// Whether `command` acknowledges the VerifyConnect.
bool acknowledges_verify_connect(const EnetCommandHeader& command);

// Whether `bytes` more may go to the address of `entry` now.
bool within_amplification_limit(const HalfOpen& entry, std::size_t bytes);

}  // namespace tarko::enet
