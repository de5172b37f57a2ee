/*
 * Turns the fault found in a request parameter into the text and the response sent to the client.
 * The decoder passes the rule and the fault to parameter_refusal, which takes its debug message
 * from describe_field_fault. The shared empty table for defaulted members lives here too.
 */
#include "server/protocol/operation_schema.hpp"

#include <fmt/format.h>

#include "server/protocol/parameter_names.hpp"
#include "server/protocol/wire_codes.hpp"

namespace server {

const tarko::ser::Hashtable& empty_hashtable() noexcept {
    // Built on the first call and kept until exit, so a reference held by a record stays valid.
    static const tarko::ser::Hashtable table;
    return table;
}

std::string describe_field_fault(const FieldRule& rule, FieldFault fault) {
    const auto name = parameter_label(rule.key);
    const unsigned key = rule.key;
    const auto expected = parameter_type_name(static_cast<std::size_t>(rule.type));
    switch (fault.reason) {
        case FieldFault::Reason::Missing:
            return fmt::format("Missing required parameter '{}' (wire_key={}), expected type {}.",
                               name, key, expected);
        case FieldFault::Reason::Null:
            return fmt::format(
                "Invalid null for required parameter '{}' (wire_key={}), expected type {}.", name,
                key, expected);
        case FieldFault::Reason::TypeMismatch:
            // `detail` is the index of the alternative that arrived, so the same lookup names both
            // types.
            return fmt::format(
                "Type mismatch for parameter '{}' (wire_key={}): expected {}, got {}.", name, key,
                expected, parameter_type_name(fault.detail));
        // Where 0, 2 and 3 are accepted, a 1 ends the text with "value 1 is not valid in Enum."
        case FieldFault::Reason::EnumValue:
            return fmt::format(
                "Invalid enum value for parameter '{}' (wire_key={}): value {} is not valid in {}.",
                name, key, static_cast<unsigned>(fault.detail), "Enum");
        case FieldFault::Reason::None:
            break;
    }
    return {};
}

tarko::ser::OperationResponseMessage parameter_refusal(std::uint8_t operation_code,
                                                       const FieldRule& rule, FieldFault fault) {
    tarko::ser::OperationResponseMessage response;
    response.operation_code = operation_code;
    response.return_code = return_code::kInvalidOperation;
    response.debug_message = describe_field_fault(rule, fault);
    return response;
}

}  // namespace server
