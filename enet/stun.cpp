/*
 * Builds STUN Binding requests, extracts the public address from their answers and resolves the
 * STUN host to an endpoint. The transaction id ties request and answer together: the caller draws
 * one, builds the request with it and hands the same id to the parser, which ignores datagrams
 * carrying another. No state is kept here between calls, so the caller must hold the id while an
 * answer is pending.
 */
#include "enet/stun.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>
#include <random>
#include <string>

namespace tarko::enet {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;

// Big-endian and without a bounds check: callers must ensure that at + 1 lies inside the span.
std::uint16_t read16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

std::optional<EnetEndpoint> decode_address(std::span<const std::uint8_t> value, bool xored,
                                           const StunTransactionId& id) {
    if (value.size() < 4 || value[0] != 0)
        return std::nullopt;
    std::uint16_t port = read16(value, 2);
    // The port is masked with the cookie's upper half: with the standard cookie 0x2112A442, 0x2C84
    // on the wire becomes 0x0D96, port 3478.
    if (xored)
        port ^= static_cast<std::uint16_t>(kStunMagicCookie >> 16);
    // IPv4 uses just the four cookie bytes; IPv6 uses all sixteen, so its address decodes
    // correctly only with the id of its own request.
    std::array<std::uint8_t, 16> mask{};
    mask[0] = static_cast<std::uint8_t>(kStunMagicCookie >> 24);
    mask[1] = static_cast<std::uint8_t>(kStunMagicCookie >> 16);
    mask[2] = static_cast<std::uint8_t>(kStunMagicCookie >> 8);
    mask[3] = static_cast<std::uint8_t>(kStunMagicCookie);
    std::memcpy(mask.data() + 4, id.data(), id.size());
    if (value[1] == 1 && value.size() >= 8) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        auto* bytes = reinterpret_cast<std::uint8_t*>(&v4.sin_addr);
        for (int i = 0; i < 4; ++i)
            bytes[i] = value[4 + i] ^ (xored ? mask[i] : 0);
        return EnetEndpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
    }
    if (value[1] == 2 && value.size() >= 20) {
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        for (int i = 0; i < 16; ++i) {
            v6.sin6_addr.s6_addr[i] = value[4 + i] ^ (xored ? mask[i] : 0);
        }
        return EnetEndpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
    }
    return std::nullopt;
}

}  // namespace

StunTransactionId random_stun_transaction_id() {
    std::random_device source;
    StunTransactionId id{};
    for (auto& byte : id)
        byte = static_cast<std::uint8_t>(source());
    return id;
}

std::array<std::uint8_t, kStunHeaderSize> build_stun_binding_request(const StunTransactionId& id) {
    std::array<std::uint8_t, kStunHeaderSize> request{};
    request[0] = kBindingRequest >> 8;
    request[1] = kBindingRequest & 0xFF;
    request[4] = static_cast<std::uint8_t>(kStunMagicCookie >> 24);
    request[5] = static_cast<std::uint8_t>(kStunMagicCookie >> 16);
    request[6] = static_cast<std::uint8_t>(kStunMagicCookie >> 8);
    request[7] = static_cast<std::uint8_t>(kStunMagicCookie);
    std::memcpy(request.data() + 8, id.data(), id.size());
    return request;
}

// Sets `answered` once cookie, length and id match, even if the result is empty: an error response
// still ends the wait for this transaction.
std::optional<EnetEndpoint> parse_stun_answer(std::span<const std::uint8_t> datagram,
                                              const StunTransactionId& id, bool& answered) {
    answered = false;
    if (datagram.size() < kStunHeaderSize)
        return std::nullopt;
    const std::uint32_t cookie = (std::uint32_t{datagram[4]} << 24) |
                                 (std::uint32_t{datagram[5]} << 16) |
                                 (std::uint32_t{datagram[6]} << 8) | datagram[7];
    const std::size_t length = read16(datagram, 2);
    // The length field excludes the header. Extra bytes after the message are tolerated here and
    // cut off before the attributes are read.
    if (cookie != kStunMagicCookie || length + kStunHeaderSize > datagram.size()) {
        return std::nullopt;
    }
    if (std::memcmp(datagram.data() + 8, id.data(), id.size()) != 0)
        return std::nullopt;
    answered = true;
    if (read16(datagram, 0) != kBindingSuccess)
        return std::nullopt;
    const auto message = datagram.first(kStunHeaderSize + length);
    std::size_t at = kStunHeaderSize;
    while (message.size() - at >= 4) {
        const std::uint16_t type = read16(message, at);
        const std::size_t value_size = read16(message, at + 2);
        if (value_size > message.size() - at - 4)
            break;
        const auto value = message.subspan(at + 4, value_size);
        if (type == kXorMappedAddress || type == kMappedAddress) {
            // The first address that decodes wins, whichever of the two types it has; one that
            // does not decode lets the search go on.
            if (auto endpoint = decode_address(value, type == kXorMappedAddress, id)) {
                return endpoint;
            }
        }
        // Values are padded to four bytes, so a 5-byte value advances by 4 + 8 = 12. If the last
        // padding is missing, `at` passes the end, and the unsigned subtraction in the loop
        // condition would wrap without the check below.
        at += 4 + ((value_size + 3) & ~std::size_t{3});
        if (at > message.size())
            break;
    }
    return std::nullopt;
}

std::optional<EnetEndpoint> resolve_stun_host(std::string_view host, bool ipv6,
                                              std::uint16_t port) {
    if (host.empty())
        return std::nullopt;
    // A literal address skips the resolver, and `ipv6` does not restrict its family.
    if (auto literal = EnetEndpoint::from_ip(host, port))
        return literal;
    addrinfo hints{};
    hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* results = nullptr;
    // getaddrinfo needs a terminated string, which a string_view does not promise.
    const std::string name(host);
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0)
        return std::nullopt;
    std::optional<EnetEndpoint> found;
    // Takes the first usable result in resolver order. No service name was passed, so the port is
    // filled in on a copy of each address.
    for (auto* r = results; r != nullptr && !found; r = r->ai_next) {
        if (r->ai_family == AF_INET) {
            sockaddr_in v4{};
            std::memcpy(&v4, r->ai_addr, sizeof(v4));
            v4.sin_port = htons(port);
            found = EnetEndpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof(v4));
        } else if (r->ai_family == AF_INET6) {
            sockaddr_in6 v6{};
            std::memcpy(&v6, r->ai_addr, sizeof(v6));
            v6.sin6_port = htons(port);
            found = EnetEndpoint::from_sockaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof(v6));
        }
    }
    ::freeaddrinfo(results);
    return found;
}

}  // namespace tarko::enet
