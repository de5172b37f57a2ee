/*
 * Calls dump with indent -1 for one line, and replaces rather than throws.
 */
#include "http/json_text.hpp"

namespace server {

std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace server
