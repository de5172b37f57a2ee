#include "server/auth/provider_row.hpp"

#include "server/auth/jwt_verifier.hpp"
#include "server/auth/provider_address.hpp"

namespace server {

ProviderRow read_provider_row(const std::optional<std::string>& auth_url,
                              const std::optional<std::string>& secret) {
    ProviderRow row;
    if (auth_url && auth_url->starts_with("jwt:"))
        row.kind = ProviderKind::Jwt;
    if (!auth_url || auth_url->empty()) {
        row.error = "it has no auth_url";
        return row;
    }
    if (!secret || secret->empty()) {
        row.error = "it has no secret";
        return row;
    }
    auto address = parse_provider_address(*auth_url);
    if (!address) {
        row.error = address.error();
        return row;
    }
    if (const auto* rules = std::get_if<JwtRules>(&*address)) {
        auto verifier = JwtVerifier::create(*rules, *secret);
        if (verifier)
            row.verifier = std::make_shared<const JwtVerifier>(std::move(*verifier));
        else
            row.error = verifier.error();
        return row;
    }
    row.backend_url = std::get<BackendAddress>(*address).url;
    return row;
}

}  // namespace server
