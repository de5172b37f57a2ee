#include "server/auth/provider_stats.hpp"

namespace server {

std::string_view provider_kind_label(ProviderKind kind) {
    return kind == ProviderKind::Jwt ? "jwt" : "backend";
}

std::string_view provider_result_label(ProviderResult result) {
    switch (result) {
        case ProviderResult::Accepted:
            return "accepted";
        case ProviderResult::Denied:
            return "denied";
        case ProviderResult::Invalid:
            return "invalid";
        case ProviderResult::Unavailable:
            return "unavailable";
        case ProviderResult::TimedOut:
            return "timeout";
        case ProviderResult::Busy:
            return "busy";
        case ProviderResult::Abandoned:
            return "abandoned";
    }
    return "unavailable";
}

}  // namespace server
