#include "server/handler/authenticate.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "enet/endpoint.hpp"
#include "server/auth/auth_providers.hpp"
#include "server/client_registry.hpp"
#include "server/protocol/operation_response.hpp"
#include "server/protocol/operation_schemas.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/peer.hpp"
#include "server/world/persistent_store.hpp"
#include "storage/settings_manager.hpp"

namespace server {

using tarko::ser::OperationRequestMessage;
using tarko::ser::OperationResponseMessage;
using tarko::ser::Value;

namespace {

constexpr std::string_view kNullAppVersion = "(poor attempt at emulating null app version)";

OperationResponseMessage refusal(const OperationRequestMessage& request, std::int16_t code,
                                 std::string text) {
    return operation_response(request.operation_code, code, std::move(text));
}

// With prefix "anon_" and client id "bob", mode 2 ignores the client's id and gives "anon_" plus a
// random id, mode 1 gives "anon_bob", and any other mode gives "bob". An empty client id is
// replaced by a random one.
std::string user_id_for(const AppSettings& settings, std::string_view client_user_id) {
    switch (settings.custom_anonymous_uid_mode) {
        case 2:
            return settings.anonymous_uid_prefix + random_user_id();
        case 1:
            return settings.anonymous_uid_prefix +
                   (client_user_id.empty() ? random_user_id() : std::string(client_user_id));
        default:
            return client_user_id.empty() ? random_user_id() : std::string(client_user_id);
    }
}

// The answer for a peer that now holds its record.
OperationResponseMessage accepted(Peer& peer, std::uint8_t operation_code, bool issue_token) {
    peer.logger->info("Client has authenticated as: {}", peer.persistent->user_id);
    OperationResponseMessage response;
    response.operation_code = operation_code;
    if (issue_token)
        response.parameters[param::kToken] = Value(peer.persistent->token);
    return response;
}

// The provider row an application may use for `auth_type`: allowed, from
// the settings database. Nothing without one (or when it cannot be read).
std::optional<AuthProvider> allowed_provider(ServerContext& manager, const App& app,
                                             std::uint8_t auth_type) {
    SettingsManager* database = manager.settings();
    if (database == nullptr)
        return std::nullopt;
    try {
        auto provider = database->get_auth_provider(app.settings.appid, auth_type);
        if (provider && provider->is_allowed)
            return provider;
    } catch (const std::exception& e) {
        manager.logger().error("Failed to read the authentication providers of app {}: {}",
                               app.app_id, e.what());
    }
    return std::nullopt;
}

// The end of a provider's check: the peer's new record with the proven user
// id, or the refusal.
OperationResponseMessage conclude(Peer& peer, std::uint8_t operation_code,
                                  const std::shared_ptr<App>& app, const ProviderVerdict& verdict,
                                  bool issue_token) {
    if (!verdict.accepted()) {
        peer.logger->info("Authentication provider refused the client: {}", verdict.log_text);
        return operation_response(operation_code, return_code::kAuthenticationRefused,
                                  verdict.client_text);
    }
    // Checked again: other clients of the application may have come while
    // this one waited for its backend.
    if (app->settings.max_peers != 0 && app->peer_count() >= app->settings.max_peers)
        return operation_response(operation_code, return_code::kMaxCcuReached,
                                  fmt::format("Max CCU of {} reached", app->settings.max_peers));
    auto record = std::make_unique<PeerPersistent>();
    record->token = make_token();
    record->app = app;
    record->user_id = verdict.user_id;
    peer.persistent = std::move(record);
    return accepted(peer, operation_code, issue_token);
}

// A client that asks for provider `parameters.auth_type`: vouched for by the
// provider, or refused; `done` gets the answer now or once a backend
// answered (while `alive` holds).
void check_provider(ServerContext& manager, Peer& peer, const OperationRequestMessage& request,
                    const std::shared_ptr<App>& app, const AppAuthParameters& parameters,
                    bool issue_token, std::weak_ptr<bool> alive, AuthenticationDone done,
                    std::uint64_t* provider_check) {
    const auto provider = allowed_provider(manager, *app, parameters.auth_type);
    if (!provider) {
        if (!parameters.user_id || parameters.user_id->empty())
            done(refusal(request, return_code::kInvalidAuthentication,
                         "User ID is required for custom authentication"));
        else
            done(refusal(request, return_code::kAuthenticationRefused,
                         "Authentication provider is not allowed"));
        return;
    }
    const std::string address =
        peer.enet_peer ? tarko::enet::endpoint_text(peer.enet_peer->endpoint()) : std::string();
    ProviderRequest asked;
    asked.app_id = app->app_id;
    asked.app_version = parameters.app_version.value_or(std::string_view());
    asked.auth_type = parameters.auth_type;
    asked.user_id = parameters.user_id.value_or(std::string_view());
    asked.parameters = parameters.auth_parameters;
    if (request.parameters.contains(param::kClientAuthenticationData))
        asked.data = &request.parameters.find_parameter(param::kClientAuthenticationData);
    asked.client_address = address;

    const std::uint8_t code = request.operation_code;
    // Runs later from the loop; the handler cancels the check before it goes
    // (provider_check), and `alive` guards the peer besides.
    auto late = [&peer, code, app, issue_token, alive, done](ProviderVerdict verdict) {
        if (alive.expired())
            return;
        done(conclude(peer, code, app, verdict, issue_token));
    };
    auto started = manager.auth_providers().check(*provider, asked, std::move(late));
    if (const auto* pending = std::get_if<PendingCheck>(&started)) {
        peer.logger->info("Waiting for the authentication backend of app {}", app->app_id);
        if (provider_check != nullptr)
            *provider_check = pending->id;
        return;
    }
    done(conclude(peer, code, app, std::get<ProviderVerdict>(started), issue_token));
}

// Authentication by application id: the peer's new record, a refusal, or a
// provider's check, whose answer `done` gets later.
void authenticate_app(ServerContext& manager, Peer& peer, const OperationRequestMessage& request,
                      bool issue_token, std::weak_ptr<bool> alive, AuthenticationDone done,
                      std::uint64_t* provider_check) {
    auto decoded = decode_app_auth(request);
    if (!decoded) {
        done(std::move(decoded).error());
        return;
    }
    const AppAuthParameters& parameters = *decoded;

    const std::string_view version = parameters.app_version.value_or(kNullAppVersion);
    peer.logger->info("Client is using app {} (version {})", parameters.app_id,
                      parameters.app_version ? *parameters.app_version : "(null)");
    auto app = App::get(manager, parameters.app_id, version);
    if (!app) {
        done(refusal(request, return_code::kInvalidAuthentication, "Invalid app id"));
        return;
    }
    if (app->settings.max_peers != 0 && app->peer_count() >= app->settings.max_peers) {
        done(refusal(request, return_code::kMaxCcuReached,
                     fmt::format("Max CCU of {} reached", app->settings.max_peers)));
        return;
    }
    // Mode 0 takes every client at its word; mode 1 takes anonymous clients
    // and those a provider vouches for; mode 2 only the latter.
    const bool anonymous = parameters.auth_type == 0;
    const int mode = app->settings.auth_mode;
    if (mode == 1 ? !anonymous : mode != 0) {
        if (anonymous) {
            done(refusal(request, return_code::kAuthenticationRefused,
                         "Anonymous authentication is not allowed"));
            return;
        }
        check_provider(manager, peer, request, app, parameters, issue_token, std::move(alive),
                       std::move(done), provider_check);
        return;
    }
    auto record = std::make_unique<PeerPersistent>();
    record->token = make_token();
    record->app = std::move(app);
    record->user_id =
        user_id_for(record->app->settings, parameters.user_id.value_or(std::string_view()));
    peer.persistent = std::move(record);
    done(accepted(peer, request.operation_code, issue_token));
}

}  // namespace

namespace {

// How often a client whose token's record has not arrived looks again.
constexpr std::int64_t kTokenRecordCheckMs = 5;

OperationResponseMessage success(Peer& peer, const OperationRequestMessage& request,
                                 bool issue_token) {
    return accepted(peer, request.operation_code, issue_token);
}

OperationResponseMessage no_record(const OperationRequestMessage& request) {
    return refusal(request, return_code::kNoPersistentPeer,
                   "Authentication failure: Got no persistent peer data");
}

struct TokenPresentation {
    ServerContext& manager;
    Peer& peer;
    OperationRequestMessage request;
    std::string token;
    bool issue_token = false;
    std::weak_ptr<bool> alive;
    AuthenticationDone done;
};

// Takes the stored record of the token and claims the token; the client
// holds the record only once the claim is granted.
void take_and_claim(std::shared_ptr<TokenPresentation> presentation) {
    auto& p = *presentation;
    // Held through the claim in its own box: the record's location views
    // its own storage, so the record itself never moves.
    auto record = std::make_shared<std::unique_ptr<PeerPersistent>>(
        take_persistent_peer(p.manager, p.token, false));
    if (!*record) {
        p.done(no_record(p.request));
        return;
    }
    p.manager.claim_token(p.token, [presentation, record](bool granted) mutable {
        auto& claimed = *presentation;
        if (claimed.alive.expired())
            return;
        if (!granted) {
            claimed.done(no_record(claimed.request));
            return;
        }
        if (claimed.issue_token)
            (*record)->token = make_token();
        claimed.peer.persistent = std::move(*record);
        claimed.done(success(claimed.peer, claimed.request, claimed.issue_token));
    });
}

// Waits until the token's record is here or `deadline_ms` passed, looking
// every few milliseconds, then takes it.
void await_record(std::shared_ptr<TokenPresentation> presentation, std::int64_t deadline_ms) {
    auto& p = *presentation;
    if (holds_persistent_peer(p.manager, p.token) || p.manager.elapsed_ms() >= deadline_ms) {
        take_and_claim(std::move(presentation));
        return;
    }
    p.manager.schedule(kTokenRecordCheckMs, [presentation, deadline_ms]() mutable {
        if (presentation->alive.expired())
            return;
        await_record(std::move(presentation), deadline_ms);
    });
}

}  // namespace

void authenticate(ServerContext& manager, Peer& peer, const OperationRequestMessage& request,
                  bool issue_token, std::weak_ptr<bool> alive, AuthenticationDone done,
                  std::uint64_t* provider_check) {
    if (const auto limit = manager.max_connections();
        limit != 0 && manager.clients().size() > static_cast<std::size_t>(limit)) {
        done(refusal(request, return_code::kMaxCcuReached,
                     fmt::format("Max CCU of {} reached", limit)));
        return;
    }

    if (request.parameters.contains(param::kToken)) {
        auto decoded = decode_token_auth(request);
        if (!decoded) {
            done(std::move(decoded).error());
            return;
        }
        // A presentation that fails leaves the client without a record, as
        // it would with no record to take.
        peer.persistent.reset();
        auto presentation = std::make_shared<TokenPresentation>(TokenPresentation{
            manager, peer, request, std::string(decoded->token), issue_token, std::move(alive),
            std::move(done)});
        await_record(std::move(presentation),
                     manager.elapsed_ms() + manager.token_record_patience_ms());
        return;
    }

    authenticate_app(manager, peer, request, issue_token, std::move(alive), std::move(done),
                     provider_check);
}

}  // namespace server
