/*
 * Encodes an event for the wire and keeps the bytes, so that relaying it to many clients repeats
 * no work. The slots are mutable and filled on demand by get_cached_data, and they do not notice
 * later changes to the code, sender, data or parameters; clear_encodings must follow such a
 * change.
 */
#include "server/world/event.hpp"

#include <utility>

#include "log/logger.hpp"
#include "server/protocol/wire_codes.hpp"

namespace server {

using tarko::ser::Bytes;
using tarko::ser::EventMessage;
using tarko::ser::MessageEnvelope;
using tarko::ser::Result;
using tarko::ser::Value;

Event::Event(std::uint8_t event_code, std::int32_t sender_actor,
             tarko::ser::ParameterMap event_parameters)
    : code(event_code), sender(sender_actor), parameters(std::move(event_parameters)) {}

Result<Bytes> Event::encode(const tarko::ser::IProtocol& protocol) const {
    EventMessage message;
    message.code = code;
    message.parameters = parameters;
    // Works on the copied map and overrides any actor number among the parameters, so the receiver
    // sees the event's own sender.
    message.parameters.insert_or_assign(param::kActorNo, Value(sender));
    if (!data.is_null())
        message.parameters.insert_or_assign(param::kData, Value(data));
    return protocol.encode_message(MessageEnvelope{std::move(message), false});
}

Result<std::span<const std::uint8_t>> Event::get_cached_data(
    const tarko::ser::IProtocol& protocol) const {
    const std::size_t index = protocol.protocol_index();
    // Slots 0 to 2 exist; from index 3 on, the bytes go to the shared scratch buffer, and the next
    // such call invalidates the span returned here.
    if (index >= kEventCacheSlots) {
        named_logger("Event::get_cached_data")
            ->warn(
                "Trying to use protocol index {}, but maximum cache index is {}! THIS IS A BUG IN "
                "TARKO SERVER, PLEASE REPORT!",
                index, kEventCacheSlots);
        auto encoded = encode(protocol);
        if (!encoded)
            return std::move(encoded).error();
        scratch_ = std::move(*encoded);
        return std::span<const std::uint8_t>(scratch_);
    }
    auto& slot = encoded_[index];
    if (!slot) {
        auto encoded = encode(protocol);
        // On failure the slot stays empty, so the next call tries again.
        if (!encoded)
            return std::move(encoded).error();
        slot = std::move(*encoded);
    }
    return std::span<const std::uint8_t>(*slot);
}

Event Event::global_copy() const {
    Event copy = *this;
    copy.sender = 0;
    // The copied slots still hold bytes with the old sender number.
    copy.clear_encodings();
    return copy;
}

void Event::clear_encodings() const {
    for (auto& slot : encoded_)
        slot.reset();
}

std::optional<std::uint8_t> Event::group() const {
    if (const auto* chosen = std::get_if<std::uint8_t>(&receivers))
        return *chosen;
    if (std::holds_alternative<std::monostate>(receivers))
        return receiver_group::kOthers;
    return std::nullopt;
}

}  // namespace server
