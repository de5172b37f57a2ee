#pragma once
// The authentication providers of a process: a client that asks for one is
// vouched for by a signed token checked here (JWT) or by the game's own
// backend over HTTPS. Tokens are checked at once; a backend's answer comes
// later, from the loop, while the client stays connected.
//
// Checks under way are kept by an id; a client that leaves cancels its check,
// and an answer for a cancelled check is dropped. The checks of one
// application under way at once are bounded: beyond the bound a client is
// refused at once as busy.
//
// Provider rows are read from the settings database on every request, so a
// changed row applies to the next client; what is parsed from a row (keys,
// address) is kept for as long as the row's text stays the same.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <spdlog/logger.h>

#include "log/log_rate_limiter.hpp"
#include "ser/value.hpp"
#include "server/auth/provider_address.hpp"
#include "server/auth/provider_stats.hpp"
#include "storage/settings_records.hpp"

namespace server {

class HttpClient;
class JwtVerifier;
struct HttpAnswer;

struct AuthProviderSettings {
    static constexpr std::int64_t kDefaultTimeoutMs = 2000;
    static constexpr std::uint32_t kDefaultMaxPendingPerApp = 1000;

    std::chrono::milliseconds timeout{kDefaultTimeoutMs};
    std::uint32_t max_pending_per_app = kDefaultMaxPendingPerApp;
};

// What a provider learns of the client. The views need to live only for the
// call of check().
struct ProviderRequest {
    std::string_view app_id;
    std::string_view app_version;
    std::uint8_t auth_type = 0;
    std::string_view user_id;     // as the client sent it; may be empty
    std::string_view parameters;  // ClientAuthenticationParameters
    const tarko::ser::Value* data = nullptr;  // ClientAuthenticationData, null when absent
    std::string_view client_address;
};

struct ProviderVerdict {
    ProviderResult result = ProviderResult::Unavailable;
    std::string user_id;  // the proven user id when accepted
    // The refusal text for the client (auth_refusals.hpp).
    std::string client_text;
    // What the client's log line says: the reason class, never the token, a
    // secret or the backend's words.
    std::string log_text;

    bool accepted() const { return result == ProviderResult::Accepted; }
};

struct PendingCheck {
    std::uint64_t id = 0;
};

class AuthProviders {
public:
    using Done = std::function<void(ProviderVerdict)>;
    // Unix seconds: the clock tokens and the backend's timestamp are read on.
    using WallClock = std::function<std::int64_t()>;

    // `http` (may be null: backends are then unavailable) and `log` must
    // outlive this object.
    AuthProviders(HttpClient* http, AuthProviderSettings settings, spdlog::logger& log,
                  WallClock wall_clock = {});
    AuthProviders(const AuthProviders&) = delete;
    AuthProviders& operator=(const AuthProviders&) = delete;
    // Cancels every check under way; no `done` runs.
    ~AuthProviders();

    // Checks the client of `request` with `provider` (a row whose is_allowed
    // is set). The verdict at once, or a pending check whose `done` runs
    // exactly once later, on the loop's thread, unless it is cancelled.
    std::variant<ProviderVerdict, PendingCheck> check(const AuthProvider& provider,
                                                      const ProviderRequest& request, Done done);
    // Ends a pending check without an answer (its client left). Nothing
    // happens for an id that is not pending.
    void cancel(std::uint64_t id);

    std::size_t pending() const { return pending_.size(); }
    std::size_t pending_for(std::string_view app_id) const;
    const ProviderStats& stats() const { return stats_; }
    const AuthProviderSettings& settings() const { return settings_; }

private:
    struct Parsed;
    struct Pending {
        std::string app_id;     // the client's, for the bound
        std::string row_appid;  // the row's, for the operator's log
        std::uint8_t auth_type = 0;
        std::uint64_t http_id = 0;
        Done done;
    };

    std::shared_ptr<const Parsed> parsed(const AuthProvider& provider);
    ProviderVerdict check_token(const JwtVerifier& verifier, const ProviderRequest& request);
    std::variant<ProviderVerdict, PendingCheck> call_backend(const AuthProvider& provider,
                                                             const std::string& url,
                                                             const ProviderRequest& request,
                                                             Done done);
    ProviderVerdict verdict_of(const Pending& check, const HttpAnswer& answer);
    void backend_answered(std::uint64_t id, HttpAnswer answer);
    ProviderVerdict count(ProviderKind kind, ProviderVerdict verdict);
    // Takes the check out of the pending ones.
    std::optional<Pending> take_pending(std::uint64_t id);
    void log_backend_failure(std::string_view appid, std::uint8_t auth_type, std::string_view what);

    HttpClient* http_;
    AuthProviderSettings settings_;
    spdlog::logger& log_;
    WallClock wall_clock_;
    std::map<std::pair<std::string, std::uint8_t>, std::shared_ptr<const Parsed>> parsed_;
    std::map<std::uint64_t, Pending> pending_;
    std::map<std::string, std::size_t, std::less<>> pending_per_app_;
    std::uint64_t next_id_ = 1;
    ProviderStats stats_;
    LogRateLimiter failure_log_;
};

}  // namespace server
