#pragma once
// What a provider row's auth_url says: a signed token checked here
// ("jwt:HS256", "jwt:RS256,ES256?aud=my-game") or the game's backend, called
// over HTTPS ("https://..."; "http://..." only on a loopback address).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ser/result.hpp"

namespace server {

enum class JwtAlgorithm : std::uint8_t { HS256, HS384, HS512, RS256, RS384, RS512, ES256, ES384, ES512 };

// "HS256", ...; the name a token's "alg" header gives.
std::string_view jwt_algorithm_name(JwtAlgorithm algorithm);
// Exact, case-sensitive; nothing for "none" and every other name.
std::optional<JwtAlgorithm> jwt_algorithm_from_name(std::string_view name);

struct JwtRules {
    std::vector<JwtAlgorithm> algorithms;  // never empty
    std::optional<std::string> audience;   // when set, the token's "aud" must name it
};

struct BackendAddress {
    std::string url;
};

using ProviderAddress = std::variant<JwtRules, BackendAddress>;

// The provider `auth_url` names, or the reason it names none, in words for
// the operator (no part of the text is repeated in it).
tarko::ser::Result<ProviderAddress, std::string> parse_provider_address(std::string_view auth_url);

}  // namespace server
