#include "server/world/persistent_store.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/world.hpp"

namespace server {

using tarko::ser::EventMessage;
using tarko::ser::Value;

void store_persistent_peer(ServerContext& manager, std::unique_ptr<PeerPersistent> record,
                           Origin origin) {
    if (!record || !record->app)
        return;
    if (record->pending_game && record->pending_game->exists)
        record->pending_game.reset();

    World& world = manager.world();
    const std::uint64_t serial = world.next_store_serial++;
    manager.schedule(kPersistentPeerLifetimeMs, [&manager, token = record->token, serial] {
        // Moved out of the store before they are destroyed:
        // releasing a game may reach back into the store.
        std::vector<StoredPeer> expired;
        auto& stored = manager.world().stored_peers;
        for (auto it = stored.begin(); it != stored.end();) {
            if (it->serial == serial && it->record->token == token) {
                expired.push_back(std::move(*it));
                it = stored.erase(it);
            } else {
                ++it;
            }
        }
    });
    if (origin == kLocalOrigin)
        send_persistent_transfer(manager, *record);
    world.stored_peers.push_back(StoredPeer{std::move(record), serial, origin});
}

std::unique_ptr<PeerPersistent> take_persistent_peer(ServerContext& manager, std::string_view token,
                                                     bool renew) {
    auto& stored = manager.world().stored_peers;
    // The list is in storing order, so if two entries share a token the older one is found and the
    // newer stays.
    const auto it = std::find_if(stored.begin(), stored.end(), [&](const StoredPeer& entry) {
        return entry.record->token == token;
    });
    if (it == stored.end())
        return nullptr;
    // The record must leave the entry before the erase, which would otherwise destroy it along
    // with the entry.
    auto record = std::move(it->record);
    stored.erase(it);
    // After renewal the old token no longer finds this record, so the caller must pass on the new
    // one.
    if (renew)
        record->token = make_token();
    return record;
}

bool holds_persistent_peer(ServerContext& manager, std::string_view token) {
    const auto& stored = manager.world().stored_peers;
    return std::any_of(stored.begin(), stored.end(),
                       [&](const StoredPeer& entry) { return entry.record->token == token; });
}

EventMessage persistent_transfer_message(const PeerPersistent& record) {
    EventMessage message;
    message.code = kPersistentTransferKind;
    auto& p = message.parameters;
    p[param::kToken] = Value(record.token);
    p[param::kUserId] = Value(record.user_id);
    const auto& location = record.location;
    // The full location is sent only when it names both an application and a game. Otherwise just
    // the application id and version go out, taken from the record's app, so that the receiver can
    // still find the application.
    if (!location.app_id.empty() && !location.game_id.empty()) {
        p[param::kGameId] = Value(location.game_id);
        p[param::kAddress] = Value(location.address);
        p[param::kLobbyName] = Value(location.lobby_name);
        p[param::kLobbyType] = Value(location.lobby_type);
        p[param::kApplicationId] = Value(location.app_id);
        p[param::kAppVersion] = Value(location.app_version);
    } else if (record.app) {
        p[param::kApplicationId] = Value(record.app->app_id);
        p[param::kAppVersion] = Value(record.app->app_version);
    }
    return message;
}

void send_persistent_transfer(ServerContext& manager, const PeerPersistent& record) {
    manager.broadcast(persistent_transfer_message(record), true, true);
}

namespace {

// A missing parameter and one of another type both read as empty. The result views the message's
// text, so it must not outlive the message.
std::string_view text_parameter(const EventMessage& message, std::uint8_t key) {
    const auto* text = message.parameters.find_parameter(key).get_if<std::string>();
    return text ? std::string_view(*text) : std::string_view();
}

}  // namespace

void receive_persistent_transfer(ServerContext& manager, const EventMessage& message,
                                 Origin origin) {
    const auto* token = message.parameters.find_parameter(param::kToken).get_if<std::string>();
    if (!token) {
        manager.logger().error(
            "Failed to decode persistent peer received via IPC: Could not get token string");
        return;
    }
    const auto* user_id = message.parameters.find_parameter(param::kUserId).get_if<std::string>();
    if (!user_id) {
        manager.logger().error(
            "Failed to decode persistent peer received via IPC: Could not get user id string");
        return;
    }
    auto record = std::make_unique<PeerPersistent>();
    record->token = *token;
    record->user_id = *user_id;
    GameLocation location;
    location.app_id = text_parameter(message, param::kApplicationId);
    location.app_version = text_parameter(message, param::kAppVersion);
    location.lobby_name = text_parameter(message, param::kLobbyName);
    if (const auto* type =
            message.parameters.find_parameter(param::kLobbyType).get_if<std::uint8_t>())
        location.lobby_type = *type;
    location.game_id = text_parameter(message, param::kGameId);
    location.address = text_parameter(message, param::kAddress);

    record->app = App::get(manager, location.app_id, location.app_version);
    if (!record->app) {
        manager.logger().error(
            "Failed to store persistent peer received via IPC: Could not get associated app");
        return;
    }
    record->assign_location(location);
    // A record sent again (a node's full state after Redis came back)
    // replaces the copy it was before: a token names one record.
    drop_persistent_peers_with_token(manager, record->token);
    store_persistent_peer(manager, std::move(record), origin);
}

std::size_t drop_persistent_peers_from(ServerContext& manager, Origin origin) {
    // Moved out before they are destroyed: releasing a reserved game may
    // reach back into the store.
    std::vector<StoredPeer> dropped;
    auto& stored = manager.world().stored_peers;
    for (auto it = stored.begin(); it != stored.end();) {
        if (it->origin == origin) {
            dropped.push_back(std::move(*it));
            // Erasing returns the following entry, so the iterator advances by itself only in the
            // other branch.
            it = stored.erase(it);
        } else {
            ++it;
        }
    }
    // The count is taken before `dropped` goes out of scope and destroys the records. Their expiry
    // tasks still run later and match nothing.
    return dropped.size();
}

std::size_t drop_persistent_peers_with_token(ServerContext& manager, std::string_view token) {
    std::vector<StoredPeer> dropped;
    auto& stored = manager.world().stored_peers;
    for (auto it = stored.begin(); it != stored.end();) {
        if (it->record->token == token) {
            dropped.push_back(std::move(*it));
            it = stored.erase(it);
        } else {
            ++it;
        }
    }
    return dropped.size();
}

EventMessage token_spent_message(std::string_view token) {
    EventMessage message;
    message.code = kTokenSpentKind;
    message.parameters[param::kToken] = Value(std::string(token));
    return message;
}

EventMessage token_claim_message(std::string_view token, std::int64_t claim_id) {
    EventMessage message;
    message.code = kTokenClaimKind;
    message.parameters[param::kToken] = Value(std::string(token));
    message.parameters[claim_param::kClaimId] = Value(claim_id);
    return message;
}

EventMessage token_claim_answer(std::int64_t claim_id, bool granted) {
    EventMessage message;
    message.code = kTokenClaimAnswerKind;
    message.parameters[claim_param::kClaimId] = Value(claim_id);
    message.parameters[claim_param::kGranted] = Value(granted);
    return message;
}

}  // namespace server
