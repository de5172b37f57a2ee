#pragma once
// STUN Binding exchange used to open and learn the NAT mapping of a game port.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "enet/endpoint.hpp"

namespace tarko::enet {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;

using StunTransactionId = std::array<std::uint8_t, 12>;

StunTransactionId random_stun_transaction_id();
std::array<std::uint8_t, kStunHeaderSize> build_stun_binding_request(const StunTransactionId& id);

// The public endpoint in a Binding success response to transaction `id`, or
// nothing. `answered` is set when the datagram is an answer to `id` (success
// or not), which ends the transaction.
std::optional<EnetEndpoint> parse_stun_answer(std::span<const std::uint8_t> datagram,
                                              const StunTransactionId& id, bool& answered);

// IPv4 or IPv6 literal, else a name lookup (IPv4 only unless `ipv6`).
std::optional<EnetEndpoint> resolve_stun_host(std::string_view host, bool ipv6, std::uint16_t port);

}  // namespace tarko::enet
