/*
 * Routes one admin request to its answer and returns the finished response. answer_admin_request
 * tries the health check and the embedded files first, then checks the token, and only after that
 * reaches the batch, metrics and API branches. Those branches read the process through AdminSource
 * and turn failures into error responses. No state is kept between requests.
 */
#include "server/admin/admin_routes.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "http/embedded_files.hpp"
#include "http/http_response.hpp"
#include "server/admin/admin_api.hpp"
#include "server/admin/admin_batch.hpp"
#include "server/admin/admin_metrics.hpp"

namespace server {
namespace {

using json = nlohmann::json;

constexpr std::string_view kAssetPrefix = "/assets/";

// Compares ASCII names without regard to case. The sizes are compared first because std::equal
// reads as many characters of b as a has; the casts are needed because tolower is undefined for
// negative char values.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Compares without stopping at the first difference, so that the answer time
// tells nothing about how much of a guessed token was right.
bool same_secret(std::string_view given, std::string_view expected) {
    // A length mismatch alone already decides the result, but the loop still runs over the whole
    // given text.
    unsigned char difference = given.size() == expected.size() ? 0 : 1;
    // The remainder keeps the index inside expected when given is longer: with 5 characters
    // against 3, given[3] meets expected[0]. It needs a non-empty expected, which authorized
    // ensures by returning early for an empty token.
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ expected[i % expected.size()]);
    return difference == 0;
}

bool authorized(const AdminAccess& access, const HttpRequest& request) {
    if (access.token.empty())
        return true;
    for (const auto& [name, value] : request.headers) {
        if (!same_name(name, "Authorization"))
            continue;
        constexpr std::string_view kScheme = "Bearer ";
        const std::string_view given(value);
        // The first Authorization header decides; later ones are not looked at. The value must be
        // longer than the scheme, so "Bearer " with nothing after it fails. The scheme ignores
        // case, the token does not.
        return given.size() > kScheme.size() &&
               same_name(given.substr(0, kScheme.size()), kScheme) &&
               same_secret(given.substr(kScheme.size()), access.token);
    }
    return false;
}

// The page or file served for a GET of `path`; null for API paths.
const EmbeddedFile* static_file(std::string_view path) {
    if (path == "/")
        return find_embedded_file("index.html");
    if (path == "/stats")
        return find_embedded_file("stats.html");
    if (path == "/style.css")
        return find_embedded_file("style.css");
    // "/assets/app.js" looks up "app.js". A null result sends the request on to the token check
    // and the API.
    if (path.starts_with(kAssetPrefix))
        return find_embedded_file(path.substr(kAssetPrefix.size()));
    return nullptr;
}

// One port that is not listening is enough for a 503, which lists them all: with 4001 and 4002
// down the text ends in "4001, 4002". A process without ports counts as healthy.
std::string health(AdminSource& source) {
    std::string down;
    for (const auto& port : source.ports()) {
        if (port.listening)
            continue;
        down += down.empty() ? "" : ", ";
        down += std::to_string(port.port);
    }
    if (!down.empty())
        return error_response(503, "Ports not served: " + down);
    return json_response(200, json{{"status", "ok"}});
}

std::string batch(AdminSource& source, const HttpRequest& request) {
    // The last argument turns exceptions off, so malformed input comes back as a discarded value
    // and is tested below.
    const json body = json::parse(request.body.begin(), request.body.end(), nullptr, false);
    if (body.is_discarded())
        return error_response(400, "Invalid JSON payload");
    auto answer = handle_batch(source, body);
    if (!answer)
        return error_response(400, "Invalid JSON payload");
    return json_response(200, *answer);
}

std::string api(AdminSource& source, const HttpRequest& request) {
    auto answer = handle_api(source, request.method, request.path);
    if (answer)
        return json_response(200, *answer);
    const ApiError& error = answer.error();
    if (error.kind == ApiError::Kind::NotFound)
        return error_response(404, "Not Found");
    return error_response(500, "Internal Error: " + error.text);
}

}  // namespace

std::string answer_admin_request(AdminSource& source, const AdminAccess& access,
                                 const HttpRequest& request) {
    const bool get = request.method == "GET";
    if (get && request.path == "/healthz")
        return health(source);
    if (get) {
        if (const EmbeddedFile* file = static_file(request.path))
            return page_response(file->content_type, file->bytes);
    }
    // Every branch below needs the token, so a route that returns data about the process belongs
    // after this check.
    if (!authorized(access, request))
        return error_response(401, "Unauthorized");
    if (request.method == "POST" && request.path == "/batch")
        return batch(source, request);
    if (get && request.path == "/metrics")
        return text_response(kMetricsContentType, metrics_text(source));
    return api(source, request);
}

}  // namespace server
