#include "server/handler/authenticate.hpp"

#include <exception>
#include <memory>
#include <string>
#include <variant>

#include <fmt/format.h>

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

// Providers are never consulted: a configured and allowed one only changes
// the words of the refusal.
OperationResponseMessage provider_refusal(ServerContext& manager,
                                          const OperationRequestMessage& request, const App& app,
                                          const AppAuthParameters& parameters) {
    if (!parameters.user_id || parameters.user_id->empty())
        return refusal(request, return_code::kInvalidAuthentication,
                       "User ID is required for custom authentication");
    if (SettingsManager* database = manager.settings()) {
        try {
            const auto provider =
                database->get_auth_provider(app.settings.appid, parameters.auth_type);
            if (provider && provider->is_allowed)
                return refusal(request, return_code::kAuthenticationRefused,
                               "Authentication plugins are disabled");
        } catch (const std::exception& e) {
            manager.logger().error("Failed to read the authentication providers of app {}: {}",
                                   app.app_id, e.what());
        }
    }
    return refusal(request, return_code::kAuthenticationRefused,
                   "Authentication provider is not allowed");
}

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

// A new record for the application the request names, or the refusal.
std::variant<std::unique_ptr<PeerPersistent>, OperationResponseMessage> authenticate_app(
    ServerContext& manager, Peer& peer, const OperationRequestMessage& request) {
    auto decoded = decode_app_auth(request);
    if (!decoded)
        return std::move(decoded).error();
    const AppAuthParameters& parameters = *decoded;

    auto record = std::make_unique<PeerPersistent>();
    record->token = make_token();
    const std::string_view version = parameters.app_version.value_or(kNullAppVersion);
    peer.logger->info("Client is using app {} (version {})", parameters.app_id,
                      parameters.app_version ? *parameters.app_version : "(null)");
    record->app = App::get(manager, parameters.app_id, version);
    if (!record->app)
        return refusal(request, return_code::kInvalidAuthentication, "Invalid app id");
    const App& app = *record->app;
    if (app.settings.max_peers != 0 && app.peer_count() >= app.settings.max_peers)
        return refusal(request, return_code::kMaxCcuReached,
                       fmt::format("Max CCU of {} reached", app.settings.max_peers));

    const bool anonymous = parameters.auth_type == 0;
    switch (app.settings.auth_mode) {
        case 0:
            break;
        case 1:
            if (!anonymous)
                return provider_refusal(manager, request, app, parameters);
            break;
        default:
            if (anonymous)
                return refusal(request, return_code::kAuthenticationRefused,
                               "Anonymous authentication is not allowed");
            return provider_refusal(manager, request, app, parameters);
    }
    record->user_id = user_id_for(app.settings, parameters.user_id.value_or(std::string_view()));
    return record;
}

}  // namespace

namespace {

// How often a client whose token's record has not arrived looks again.
constexpr std::int64_t kTokenRecordCheckMs = 5;

OperationResponseMessage success(Peer& peer, const OperationRequestMessage& request,
                                 bool issue_token) {
    peer.logger->info("Client has authenticated as: {}", peer.persistent->user_id);
    OperationResponseMessage response;
    response.operation_code = request.operation_code;
    if (issue_token)
        response.parameters[param::kToken] = Value(peer.persistent->token);
    return response;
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
                  bool issue_token, std::weak_ptr<bool> alive, AuthenticationDone done) {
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

    auto outcome = authenticate_app(manager, peer, request);
    if (auto* answer = std::get_if<OperationResponseMessage>(&outcome)) {
        done(std::move(*answer));
        return;
    }
    peer.persistent = std::move(std::get<std::unique_ptr<PeerPersistent>>(outcome));
    done(success(peer, request, issue_token));
}

}  // namespace server
