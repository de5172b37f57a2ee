#pragma once
// A game event on its way to actors: raised by a client and relayed, kept in
// a game's event cache, or made by the server itself (join, leave, property
// changes). It keeps one encoded copy per protocol class, so that relaying
// it to many clients encodes it at most once per protocol.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "enet/peer_config.hpp"
#include "ser/protocol.hpp"
#include "ser/result.hpp"
#include "ser/value.hpp"
#include "server/protocol/wire_codes.hpp"

namespace server {

// Slots for encoded copies, one per protocol index a client can speak.
inline constexpr std::size_t kEventCacheSlots = 3;

class Event {
public:
    // Actor numbers, ascending and without duplicates.
    using Targets = std::vector<std::int32_t>;
    // Nothing (acts as group 0), a receiver group, or a set of actor numbers.
    using Receivers = std::variant<std::monostate, std::uint8_t, Targets>;

    Event() = default;
    Event(std::uint8_t event_code, std::int32_t sender_actor,
          tarko::ser::ParameterMap event_parameters = {});

    // The bytes to queue for a client speaking `protocol`. They are encoded
    // on the first call per protocol class and kept; the span stays valid as
    // long as this event does and is not changed. A protocol without a cache
    // slot is encoded anew into a scratch buffer the next such call reuses.
    tarko::ser::Result<std::span<const std::uint8_t>> get_cached_data(
        const tarko::ser::IProtocol& protocol) const;

    // A copy that belongs to nobody: sender 0, encoded copies dropped.
    Event global_copy() const;
    // Forgets the encoded copies; needed after changing what is encoded.
    void clear_encodings() const;

    // The receiver group this event goes to, when it has no target set.
    std::optional<std::uint8_t> group() const;
    const Targets* targets() const { return std::get_if<Targets>(&receivers); }

    std::uint8_t code = 0;
    std::int32_t sender = 0;
    tarko::enet::SendOptions send_options{0, tarko::enet::DeliveryMode::Reliable};
    Receivers receivers;
    std::uint8_t interest_group = 0;
    tarko::ser::Value data;
    tarko::ser::ParameterMap parameters;

private:
    tarko::ser::Result<tarko::ser::Bytes> encode(const tarko::ser::IProtocol& protocol) const;

    mutable std::array<std::optional<tarko::ser::Bytes>, kEventCacheSlots> encoded_;
    mutable tarko::ser::Bytes scratch_;
};

}  // namespace server
