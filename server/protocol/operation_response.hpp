#pragma once
// The answer to an operation request without parameters: what every refusal
// and every plain acknowledgement of the roles looks like.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "ser/message.hpp"
#include "server/protocol/wire_codes.hpp"

namespace server {

// A response to `operation` with `code` and, when given, a debug message.
inline tarko::ser::OperationResponseMessage operation_response(
    std::uint8_t operation, std::int16_t code = return_code::kOk,
    std::optional<std::string> text = std::nullopt) {
    tarko::ser::OperationResponseMessage response;
    response.operation_code = operation;
    response.return_code = code;
    response.debug_message = std::move(text);
    return response;
}

}  // namespace server
