#include "server/auth/provider_address.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "server/auth/query_form.hpp"

namespace server {
namespace {

using tarko::ser::Result;

constexpr std::array<std::pair<JwtAlgorithm, std::string_view>, 9> kAlgorithms{{
    {JwtAlgorithm::HS256, "HS256"},
    {JwtAlgorithm::HS384, "HS384"},
    {JwtAlgorithm::HS512, "HS512"},
    {JwtAlgorithm::RS256, "RS256"},
    {JwtAlgorithm::RS384, "RS384"},
    {JwtAlgorithm::RS512, "RS512"},
    {JwtAlgorithm::ES256, "ES256"},
    {JwtAlgorithm::ES384, "ES384"},
    {JwtAlgorithm::ES512, "ES512"},
}};

constexpr std::string_view kJwtPrefix = "jwt:";

Result<ProviderAddress, std::string> failure(std::string text) {
    return Result<ProviderAddress, std::string>(std::move(text));
}

Result<ProviderAddress, std::string> parse_jwt(std::string_view form) {
    JwtRules rules;
    const auto question = form.find('?');
    std::string_view list = form.substr(0, question);
    while (true) {
        const auto comma = list.find(',');
        const std::string_view name = list.substr(0, comma);
        const auto algorithm = jwt_algorithm_from_name(name);
        if (!algorithm)
            return failure(name == "none" ? "the algorithm 'none' is never allowed"
                                          : "unknown signature algorithm (use HS256, HS384, "
                                            "HS512, RS256, RS384, RS512, ES256, ES384, ES512)");
        if (std::find(rules.algorithms.begin(), rules.algorithms.end(), *algorithm) ==
            rules.algorithms.end())
            rules.algorithms.push_back(*algorithm);
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    if (question != std::string_view::npos) {
        for (auto& [name, value] : parse_query_form(form.substr(question + 1))) {
            if (name != "aud")
                return failure("unknown option after '?' (only aud=AUDIENCE)");
            if (value.empty())
                return failure("aud= needs an audience");
            rules.audience = std::move(value);
        }
    }
    return Result<ProviderAddress, std::string>(ProviderAddress(std::move(rules)));
}

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr)
        return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost")
        return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']')
        bare = bare.substr(1, bare.size() - 2);
    in6_addr v6{};
    return ::inet_pton(AF_INET6, bare.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Result<ProviderAddress, std::string> parse_backend(std::string_view auth_url) {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    const std::string text(auth_url);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return failure("not a valid URL");
    const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
    const auto host = url_part(url.get(), CURLUPART_HOST);
    if (!host || host->empty())
        return failure("the URL names no host");
    // The backend trusts us by the signature; credentials in the address
    // would be sent along and listed wherever the address is shown.
    if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD))
        return failure("the URL must not carry a user name or password");
    if (scheme == "http" && !is_loopback_host(*host))
        return failure("plain http:// is allowed only on a loopback address; use https://");
    return Result<ProviderAddress, std::string>(ProviderAddress(BackendAddress{text}));
}

}  // namespace

std::string_view jwt_algorithm_name(JwtAlgorithm algorithm) {
    for (const auto& [value, name] : kAlgorithms) {
        if (value == algorithm)
            return name;
    }
    return "";
}

std::optional<JwtAlgorithm> jwt_algorithm_from_name(std::string_view name) {
    for (const auto& [value, known] : kAlgorithms) {
        if (known == name)
            return value;
    }
    return std::nullopt;
}

Result<ProviderAddress, std::string> parse_provider_address(std::string_view auth_url) {
    if (auth_url.starts_with(kJwtPrefix))
        return parse_jwt(auth_url.substr(kJwtPrefix.size()));
    if (auth_url.starts_with("https://") || auth_url.starts_with("http://"))
        return parse_backend(auth_url);
    return failure("unknown kind of provider (jwt:ALG[,ALG...][?aud=AUDIENCE], https://... or "
                   "http://<loopback>...)");
}

}  // namespace server
