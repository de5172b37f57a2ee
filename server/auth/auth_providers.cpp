#include "server/auth/auth_providers.hpp"

#include <random>
#include <utility>

#include <fmt/format.h>

#include "http/http_client.hpp"
#include "server/auth/auth_refusals.hpp"
#include "server/auth/backend_call.hpp"
#include "server/auth/jwt_verifier.hpp"
#include "server/auth/provider_row.hpp"

namespace server {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::int64_t system_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// 32 hexadecimal digits from a generator seeded once per process from the
// platform's random source: unique enough for the backend's logs and
// idempotency checks; it proves nothing, the signature does.
std::string make_request_id() {
    static std::mt19937_64 random = [] {
        std::random_device device;
        return std::mt19937_64((static_cast<std::uint64_t>(device()) << 32) | device());
    }();
    return fmt::format("{:016x}{:016x}", random(), random());
}

ProviderVerdict refused(ProviderResult result, std::string client_text, std::string log_text) {
    ProviderVerdict verdict;
    verdict.result = result;
    verdict.client_text = std::move(client_text);
    verdict.log_text = std::move(log_text);
    return verdict;
}

ProviderVerdict unavailable(std::string_view reason) {
    return refused(ProviderResult::Unavailable,
                   fmt::format("{} ({})", auth_refusal::kProviderUnavailable, reason),
                   fmt::format("provider unavailable ({})", reason));
}

}  // namespace

struct AuthProviders::Parsed {
    std::optional<std::string> auth_url;
    std::optional<std::string> secret;
    ProviderRow row;
};

AuthProviders::AuthProviders(HttpClient* http, AuthProviderSettings settings,
                             spdlog::logger& log, WallClock wall_clock)
    : http_(http),
      settings_(settings),
      log_(log),
      wall_clock_(wall_clock ? std::move(wall_clock) : WallClock(&system_unix_seconds)) {}

AuthProviders::~AuthProviders() {
    if (http_ == nullptr)
        return;
    for (const auto& [id, check] : pending_)
        http_->cancel(check.http_id);
}

std::size_t AuthProviders::pending_for(std::string_view app_id) const {
    const auto it = pending_per_app_.find(app_id);
    return it == pending_per_app_.end() ? 0 : it->second;
}

std::shared_ptr<const AuthProviders::Parsed> AuthProviders::parsed(const AuthProvider& provider) {
    auto& cached = parsed_[{provider.appid, provider.auth_type}];
    if (cached && cached->auth_url == provider.auth_url && cached->secret == provider.secret)
        return cached;

    auto made = std::make_shared<Parsed>();
    made->auth_url = provider.auth_url;
    made->secret = provider.secret;
    made->row = read_provider_row(provider.auth_url, provider.secret);
    // Once per change of the row, not per client.
    if (!made->row.error.empty())
        log_.error("The authentication provider of app '{}' for type {} cannot be used: {}",
                   provider.appid, provider.auth_type, made->row.error);
    cached = std::move(made);
    return cached;
}

std::variant<ProviderVerdict, PendingCheck> AuthProviders::check(const AuthProvider& provider,
                                                                 const ProviderRequest& request,
                                                                 Done done) {
    const auto parsed_row = parsed(provider);
    const ProviderRow& row = parsed_row->row;
    if (!row.error.empty())
        return count(row.kind, unavailable(auth_refusal::kUnavailableNotConfigured));
    if (row.verifier)
        return check_token(*row.verifier, request);
    return call_backend(provider, row.backend_url, request, std::move(done));
}

ProviderVerdict AuthProviders::check_token(const JwtVerifier& verifier,
                                           const ProviderRequest& request) {
    const auto started = SteadyClock::now();
    const auto* token = request.data != nullptr ? request.data->get_if<std::string>() : nullptr;
    const JwtOutcome outcome = token != nullptr ? verifier.verify(*token, wall_clock_())
                                                : JwtOutcome{JwtRefusal::Malformed, {}};
    stats_.latency[static_cast<std::size_t>(ProviderKind::Jwt)].add(
        std::chrono::duration<double>(SteadyClock::now() - started).count());
    if (outcome.refusal != JwtRefusal::None) {
        const std::string text(jwt_refusal_text(outcome.refusal));
        return count(ProviderKind::Jwt, refused(ProviderResult::Invalid, text, text));
    }
    ProviderVerdict verdict;
    verdict.result = ProviderResult::Accepted;
    verdict.user_id = outcome.subject;
    return count(ProviderKind::Jwt, std::move(verdict));
}

std::variant<ProviderVerdict, PendingCheck> AuthProviders::call_backend(
    const AuthProvider& provider, const std::string& url, const ProviderRequest& request,
    Done done) {
    if (http_ == nullptr)
        return count(ProviderKind::Backend, unavailable(auth_refusal::kUnavailableNotConfigured));
    if (pending_for(request.app_id) >= settings_.max_pending_per_app) {
        const std::string text(auth_refusal::kProviderBusy);
        return count(ProviderKind::Backend,
                     refused(ProviderResult::Busy, text, "provider busy (too many checks under way)"));
    }
    const std::string request_id = make_request_id();
    const std::int64_t timestamp = wall_clock_();
    BackendCallInput input;
    input.app_id = request.app_id;
    input.app_version = request.app_version;
    input.auth_type = request.auth_type;
    input.user_id = request.user_id;
    input.parameters = request.parameters;
    input.data = request.data;
    input.client_address = request.client_address;
    input.request_id = request_id;
    input.timestamp = timestamp;

    HttpPostRequest post;
    post.url = url;
    post.body = backend_request_body(input);
    post.headers = backend_request_headers(*provider.secret, timestamp, post.body);
    post.timeout = settings_.timeout;
    post.max_answer_bytes = kMaxBackendAnswerBytes;

    const std::uint64_t id = next_id_++;
    Pending check;
    check.app_id = std::string(request.app_id);
    check.row_appid = provider.appid;
    check.auth_type = provider.auth_type;
    check.done = std::move(done);
    // The answer finds its check by id: it may come after the client left.
    check.http_id = http_->post(std::move(post), [this, id](HttpAnswer answer) {
        backend_answered(id, std::move(answer));
    });
    ++pending_per_app_[check.app_id];
    pending_.emplace(id, std::move(check));
    return PendingCheck{id};
}

std::optional<AuthProviders::Pending> AuthProviders::take_pending(std::uint64_t id) {
    const auto it = pending_.find(id);
    if (it == pending_.end())
        return std::nullopt;
    Pending check = std::move(it->second);
    pending_.erase(it);
    const auto count = pending_per_app_.find(check.app_id);
    if (count != pending_per_app_.end() && --count->second == 0)
        pending_per_app_.erase(count);
    return check;
}

void AuthProviders::cancel(std::uint64_t id) {
    auto check = take_pending(id);
    if (!check)
        return;
    if (http_ != nullptr)
        http_->cancel(check->http_id);
    ++stats_.calls[static_cast<std::size_t>(ProviderKind::Backend)]
                  [static_cast<std::size_t>(ProviderResult::Abandoned)];
}

void AuthProviders::backend_answered(std::uint64_t id, HttpAnswer answer) {
    auto check = take_pending(id);
    if (!check)
        return;
    stats_.latency[static_cast<std::size_t>(ProviderKind::Backend)].add(
        std::chrono::duration<double>(answer.elapsed).count());
    ProviderVerdict verdict = count(ProviderKind::Backend, verdict_of(*check, answer));
    if (check->done)
        check->done(std::move(verdict));
}

ProviderVerdict AuthProviders::verdict_of(const Pending& check, const HttpAnswer& answer) {
    using auth_refusal::kProviderTimedOut;
    switch (answer.failure) {
        case HttpFailure::None:
            break;
        case HttpFailure::TimedOut:
            log_backend_failure(check.row_appid, check.auth_type, "did not answer in time");
            return refused(ProviderResult::TimedOut, std::string(kProviderTimedOut),
                           "provider timed out");
        case HttpFailure::ConnectFailed:
            log_backend_failure(check.row_appid, check.auth_type,
                                fmt::format("could not be reached: {}", answer.detail));
            return unavailable(auth_refusal::kUnavailableConnection);
        case HttpFailure::TlsFailed:
            log_backend_failure(check.row_appid, check.auth_type,
                                fmt::format("failed TLS: {}", answer.detail));
            return unavailable(auth_refusal::kUnavailableTls);
        case HttpFailure::AnswerTooLarge:
            log_backend_failure(check.row_appid, check.auth_type, "answered more than 64 KiB");
            return unavailable(auth_refusal::kUnavailableTooLarge);
        case HttpFailure::Failed:
            log_backend_failure(check.row_appid, check.auth_type,
                                fmt::format("failed: {}", answer.detail));
            return unavailable(auth_refusal::kUnavailableFailed);
    }
    if (answer.status >= 300 && answer.status < 400) {
        log_backend_failure(check.row_appid, check.auth_type,
                            fmt::format("answered a redirect (HTTP {}), which is not followed",
                                        answer.status));
        return unavailable(auth_refusal::kUnavailableRedirect);
    }
    if (answer.status != 200) {
        log_backend_failure(check.row_appid, check.auth_type,
                            fmt::format("answered HTTP {}", answer.status));
        return unavailable(fmt::format("HTTP {}", answer.status));
    }
    BackendVerdict backend = parse_backend_answer(answer.body);
    switch (backend.kind) {
        case BackendVerdict::Kind::Allow: {
            ProviderVerdict verdict;
            verdict.result = ProviderResult::Accepted;
            verdict.user_id = std::move(backend.user_id);
            return verdict;
        }
        case BackendVerdict::Kind::Deny: {
            std::string text(auth_refusal::kDeniedByBackend);
            if (!backend.message.empty())
                text += ": " + backend.message;
            return refused(ProviderResult::Denied, std::move(text), "refused by the backend");
        }
        case BackendVerdict::Kind::Malformed:
            break;
    }
    log_backend_failure(check.row_appid, check.auth_type,
                        "answered 200 without a well-formed allow or deny");
    return unavailable(auth_refusal::kUnavailableMalformed);
}

ProviderVerdict AuthProviders::count(ProviderKind kind, ProviderVerdict verdict) {
    ++stats_.calls[static_cast<std::size_t>(kind)][static_cast<std::size_t>(verdict.result)];
    return verdict;
}

void AuthProviders::log_backend_failure(std::string_view appid, std::uint8_t auth_type,
                                        std::string_view what) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            SteadyClock::now().time_since_epoch())
                            .count();
    const auto verdict = failure_log_.admit(now_ms);
    if (verdict.suppressed_before != 0)
        log_.warn("Suppressed {} more line(s) about failing authentication backends",
                  verdict.suppressed_before);
    if (verdict.write)
        log_.warn("The authentication backend of app '{}' for type {} {}", appid, auth_type, what);
}

}  // namespace server
