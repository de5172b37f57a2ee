// The server manager as the meeting point of the records that keep the
// processes of a deployment in step: it hosts the child processes, applies
// what arrives from a child, the parent or another node, and sends every
// record on to all the others, never back where it came from.

#include <string>
#include <utility>

#include "runtime/child_configuration.hpp"
#include "runtime/server_manager.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/world/app.hpp"
#include "server/world/game.hpp"
#include "server/world/game_mirror.hpp"
#include "server/world/persistent_store.hpp"

namespace server {

using tarko::ser::EventMessage;

class ServerManager::ChildHostAdapter final : public ChildHost {
public:
    explicit ChildHostAdapter(ServerManager& manager) : manager_(manager) {}

    std::chrono::steady_clock::time_point now() override { return manager_.clock_.now(); }
    void schedule(std::int64_t delay_ms, std::function<void()> task) override {
        manager_.schedule(delay_ms, std::move(task));
    }
    bool watch(int fd, std::function<void()> on_readable) override {
        return manager_.selector_.add(
            static_cast<std::uint64_t>(fd),
            [callback = std::move(on_readable)](std::uint64_t) { callback(); });
    }
    void unwatch(int fd) override { manager_.selector_.remove(static_cast<std::uint64_t>(fd)); }
    ServerManagerConfig child_configuration(std::size_t config_index,
                                            int channel_descriptor) override {
        const ParentConfiguration parent{manager_.servers_config_,
                                         manager_.enable_ipv6_,
                                         manager_.max_connections_,
                                         manager_.max_game_peers_,
                                         manager_.tick_time_budget_,
                                         manager_.settings_database_path_,
                                         manager_.http_config_,
                                         manager_.disconnect_clients_on_stop_,
                                         manager_.auth_provider_timeout_ms_,
                                         manager_.auth_provider_ca_file_,
                                         manager_.auth_provider_max_pending_,
                                         manager_.limits_};
        return server::child_configuration(parent, manager_.servers_config_[config_index],
                                           channel_descriptor);
    }
    const ServerConfig& server_config(std::size_t config_index) override {
        return manager_.servers_config_[config_index];
    }
    void apply_record(Origin origin, const EventMessage& record) override {
        manager_.apply_mirror_record(origin, record);
    }
    std::vector<EventMessage> state_for_new_child() override {
        return manager_.state_for_new_child();
    }
    void forget_child(Origin origin, std::uint16_t port) override {
        manager_.forget_child(origin, port);
    }
    spdlog::logger& logger() override { return *manager_.logger_; }

private:
    ServerManager& manager_;
};

std::unique_ptr<ChildHost> ServerManager::make_child_host() {
    return std::make_unique<ChildHostAdapter>(*this);
}

void ServerManager::apply_mirror_record(Origin origin, const EventMessage& event) {
    const Origin outer = std::exchange(applying_from_, origin);
    // A record that does not fit this process is its sender's fault, not a
    // reason to stop serving.
    try {
        switch (event.code) {
            case kGameUpdateKind:
                if (apply_game_update(*this, event, origin))
                    forward(event, origin);
                break;
            case kGameRemovedKind:
                if (apply_game_removed(*this, event))
                    forward(event, origin);
                break;
            case kPersistentTransferKind:
                receive_persistent_transfer(*this, event, origin);
                // A token issued in one child is honoured in every other.
                forward(event, origin);
                break;
            case kTokenClaimKind:
            case kTokenClaimAnswerKind:
            case kTokenSpentKind:
                apply_token_record(origin, event);
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        logger_->error("Failed to apply IPC record {}: {}", event.code, e.what());
    }
    applying_from_ = outer;
}

void ServerManager::broadcast(const EventMessage& message, bool to_parent, bool to_children) {
    forward(message, applying_from_, to_parent, to_children);
}

void ServerManager::forward(const EventMessage& record, Origin from) {
    forward(record, from, true, true);
}

void ServerManager::forward(const EventMessage& record, Origin from, bool to_parent,
                            bool to_children) {
    if (cluster_ && !cluster_->is_node_origin(from))
        cluster_->publish(record);
    children_->send(record, to_parent, to_children, from);
}

std::vector<EventMessage> ServerManager::state_for_new_child() {
    std::vector<EventMessage> records;
    for (const auto& [key, weak_app] : world_->apps) {
        const auto app = weak_app.lock();
        if (!app)
            continue;
        for (const auto& [id, weak_game] : app->games) {
            // A game a master made for a server that has not opened it yet
            // is no other process's business until that server reports it.
            if (const auto game = weak_game.lock(); game && game->exists)
                records.push_back(game->update_record());
        }
    }
    for (const auto& stored : world_->stored_peers)
        records.push_back(persistent_transfer_message(*stored.record));
    return records;
}

void ServerManager::claim_token(const std::string& token, std::function<void(bool)> done) {
    if (is_subprocess_) {
        if (!children_->parent_valid()) {
            done(false);
            return;
        }
        const std::int64_t id = claims_.await_answer(std::move(done));
        if (!children_->send_to(kParentOrigin, token_claim_message(token, id)))
            claims_.refuse_waiting();
        return;
    }
    // Alone, taking the record out of the store was the claim.
    if (!cluster_ && !children_->has_children()) {
        done(true);
        return;
    }
    claim_at_top(token, std::move(done));
}

void ServerManager::claim_at_top(const std::string& token, std::function<void(bool)> done) {
    if (!claims_.claim(token, elapsed_ms())) {
        done(false);
        return;
    }
    if (!cluster_) {
        announce_spent(token);
        done(true);
        return;
    }
    cluster_->claim_token(token, [this, token, done = std::move(done)](
                                     cluster::ClaimOutcome outcome) {
        const bool granted = outcome == cluster::ClaimOutcome::Granted;
        if (outcome == cluster::ClaimOutcome::Unavailable)
            logger_->warn("Cannot claim a token through Redis now: its presentation is refused");
        if (granted)
            announce_spent(token);
        done(granted);
    });
}

void ServerManager::announce_spent(const std::string& token) {
    // The copy kept here goes too: the claim may have come from a child.
    drop_persistent_peers_with_token(*this, token);
    forward(token_spent_message(token), kLocalOrigin);
}

void ServerManager::apply_token_record(Origin origin, const EventMessage& event) {
    const auto* token = event.parameters.find_parameter(param::kToken).get_if<std::string>();
    const auto* id = event.parameters.find_parameter(claim_param::kClaimId).get_if<std::int64_t>();
    switch (event.code) {
        case kTokenClaimKind:
            // Only a child asks, and only its parent decides.
            if (is_subprocess_ || origin == kParentOrigin || token == nullptr || id == nullptr ||
                (cluster_ && cluster_->is_node_origin(origin)))
                return;
            claim_at_top(*token, [this, origin, claim_id = *id](bool granted) {
                children_->send_to(origin, token_claim_answer(claim_id, granted));
            });
            return;
        case kTokenClaimAnswerKind: {
            const auto* granted =
                event.parameters.find_parameter(claim_param::kGranted).get_if<bool>();
            if (origin == kParentOrigin && id != nullptr && granted != nullptr)
                claims_.answered(*id, *granted);
            return;
        }
        case kTokenSpentKind:
            if (token == nullptr)
                return;
            drop_persistent_peers_with_token(*this, *token);
            if (!is_subprocess_)
                claims_.remember(*token, elapsed_ms());
            forward(event, origin);
            return;
        default:
            return;
    }
}

void ServerManager::forget_child(Origin origin, std::uint16_t port) {
    // What it reported describes rooms and clients that are gone with it.
    const std::size_t games = drop_mirrored_games_from(*this, origin);
    const std::size_t records = drop_persistent_peers_from(*this, origin);
    logger_->info("Dropped {} mirrored games and {} client records of the subprocess on port {}",
                  games, records, port);
}

}  // namespace server
