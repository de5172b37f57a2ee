#include "fuzz/client/answers_driver.hpp"

#include <cstdlib>

#include "client/answers.hpp"
#include "client/c_value.hpp"
#include "ser/gp_binary_v16.hpp"
#include "ser/gp_binary_v18.hpp"

namespace tarko::fuzzing {
namespace {

// Converts what an event carries into C values and back, as the C
// interface and a caller's copy would.
void convert(const client::ClientEvent& event) {
    for (const auto* value : {&event.content, &event.actor_properties}) {
        const auto c_value = client::from_ser(*value);
        const auto copy = client::copy_value(*c_value);
        (void)client::to_ser(*copy);
    }
}

void read_answer(const ser::OperationResponseMessage& answer) {
    const auto regions = client::read_regions(answer);
    (void)client::regions_table(regions);
    (void)client::read_authentication(answer);
    (void)client::read_room_location(answer);
    convert(client::read_entered(answer, "room"));
    convert(client::read_game_list_answer(answer));
    convert(client::read_lobby_statistics(answer.parameters));
}

void read_event(const ser::EventMessage& message, std::int32_t own_actor) {
    if (const auto room = client::read_room_event(message, own_actor, 0, true))
        convert(*room);
    if (const auto lobby = client::read_lobby_event(message))
        convert(*lobby);
}

}  // namespace

void read_server_message(std::span<const std::uint8_t> input) {
    if (input.empty())
        return;
    const bool v16 = (input[0] & 1) != 0;
    const std::int32_t own_actor = input[0] >> 1;
    const ser::GpBinaryV18 v18_protocol;
    const ser::GpBinaryV16 v16_protocol;
    const ser::IProtocol& protocol = v16 ? static_cast<const ser::IProtocol&>(v16_protocol)
                                         : static_cast<const ser::IProtocol&>(v18_protocol);
    auto decoded = protocol.decode_message(input.subspan(1));
    if (!decoded)
        return;
    if (const auto* answer = std::get_if<ser::OperationResponseMessage>(&decoded->message))
        read_answer(*answer);
    else if (const auto* internal = std::get_if<ser::InternalOperationResponse>(&decoded->message))
        read_answer(*internal);
    else if (const auto* event = std::get_if<ser::EventMessage>(&decoded->message))
        read_event(*event, own_actor);
}

}  // namespace tarko::fuzzing
