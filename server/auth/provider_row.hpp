#pragma once
// What a provider row's auth_url and secret make: a token verifier with its
// keys, a backend's address, or the reason the row cannot be used. The server
// reads rows with it, and the settings command checks rows before it stores
// them.

#include <memory>
#include <optional>
#include <string>

#include "server/auth/provider_stats.hpp"

namespace server {

class JwtVerifier;

struct ProviderRow {
    ProviderKind kind = ProviderKind::Backend;
    std::shared_ptr<const JwtVerifier> verifier;  // a JWT row
    std::string backend_url;                      // a backend row
    // Empty when the row can be used; otherwise why not, in words for the
    // operator that never quote the secret.
    std::string error;
};

ProviderRow read_provider_row(const std::optional<std::string>& auth_url,
                              const std::optional<std::string>& secret);

}  // namespace server
