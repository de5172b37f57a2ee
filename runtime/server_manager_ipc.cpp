// The server manager's side of child processes: starting a child for a server
// marked `subprocess`, the channels to children and to the parent, the mirror
// records that travel on them, and what happens when a child is lost.

#include <sys/wait.h>

#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "runtime/child_configuration.hpp"
#include "runtime/server_manager.hpp"
#include "runtime/struct_codec.hpp"
#include "runtime/subprocess.hpp"
#include "server/world/game.hpp"
#include "server/world/game_mirror.hpp"
#include "server/world/persistent_store.hpp"

namespace server {
namespace {

using tarko::ser::EventMessage;
using tarko::ser::MessageEnvelope;

// The origin of everything the parent reports to a child.
constexpr Origin kParentOrigin = 0xFFFFFFFFU;

// Turns a waitpid status into the tail of a log sentence: a process that called exit(3) gives
// "exited with status 3", one ended by SIGKILL gives "was killed by signal 9".
std::string describe_status(int status) {
    if (WIFEXITED(status))
        return fmt::format("exited with status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("was killed by signal {}", WTERMSIG(status));
    return fmt::format("ended with wait status {}", status);
}

}  // namespace

// Null for a port without a child, for a child whose channel is closed, and for one waiting for
// its restart. The child entry owns the channel and start_child replaces it, so look it up again
// rather than keep the pointer.
IpcChannel* ServerManager::child_channel(std::uint16_t port) {
    const auto it = children_.find(port);
    return it != children_.end() && it->second.channel && it->second.channel->valid()
               ? it->second.channel.get()
               : nullptr;
}

// Gives -1 for an unknown port and also for a lost child, since lose_child resets the pid before
// it schedules a restart.
pid_t ServerManager::child_pid(std::uint16_t port) const {
    const auto it = children_.find(port);
    return it != children_.end() ? it->second.pid : -1;
}

void ServerManager::setup_subprocess(std::size_t config_index) {
    const auto& config = servers_config_[config_index];
    logger_->info("Setting up {} on port {} as a subprocess", server_type_name(config.type),
                  config.port);
    // Checked before the entry is made, so a missing handler leaves nothing in children_.
    if (!handle_start_subprocess) {
        logger_->error(
            "handle_start_subprocess is not configured! Cannot start subprocess for port {}",
            config.port);
        return;
    }
    // The port is the key, and try_emplace leaves an existing entry untouched, so a second
    // configuration on the same port cannot disturb the child that already has it.
    auto [entry, created] = children_.try_emplace(config.port);
    if (!created) {
        logger_->error("Port {} is already served by a subprocess; this entry is not started",
                       config.port);
        return;
    }
    entry->second.config_index = config_index;
    start_child(config.port);
}

// Serves the first start and every restart alike. The entry for `port` must exist already, because
// at() throws otherwise.
void ServerManager::start_child(std::uint16_t port) {
    Child& child = children_.at(port);
    const auto& config = servers_config_[child.config_index];
    // Each start takes a new origin, so that what lose_child drops for one run cannot be confused
    // with the records of the next.
    child.origin = next_child_origin_++;
    child.started = clock_.now();
    child.lost_reason.clear();

    child.channel = IpcChannel::create_pair();
    if (!child.channel) {
        logger_->error("Failed to create IPC socket pair for port {}", port);
        // Failing to start takes the same path as dying later: the reason is picked up by
        // service_channels, and lose_child passes the short lifetime to the restart policy.
        mark_child_lost(child, "no socket pair");
        return;
    }
    IpcChannel& channel = *child.channel;
    // The callback holds the port and not the Child, and read_child looks the entry up again on
    // each event.
    if (selector_.add(static_cast<std::uint64_t>(channel.descriptor()),
                      [this, port](std::uint64_t) { read_child(port); })) {
        child.watched_fd = channel.descriptor();
    } else {
        logger_->error("Failed to add new server to sock selector!");
    }

    // The child learns its end of the pair as a descriptor number in text. This process closes its
    // own copy of that end right after the start; while it stayed open here, the child's death
    // would not show as a hang-up on our end.
    const auto pid = handle_start_subprocess(std::to_string(channel.partner_descriptor()));
    channel.close_partner();
    if (!pid) {
        mark_child_lost(child, "the process could not be started");
        return;
    }
    child.pid = *pid;
    logger_->info("Started subprocess {} for {} on port {}", child.pid,
                  server_type_name(config.type), port);

    const ParentConfiguration parent{servers_config_,   enable_ipv6_,
                                     max_connections_,  max_game_peers_,
                                     tick_time_budget_, settings_database_path_,
                                     http_config_,      disconnect_clients_on_stop_};
    // The configuration is the first thing start_child sends on the new channel, ahead of the
    // mirror records that broadcast adds later.
    auto encoded = encode_struct(child_configuration(parent, config, channel.descriptor()));
    if (!encoded) {
        logger_->error("Failed to serialize config for subprocess on port {}: {}", port,
                       encoded.error().message);
        return;
    }
    try {
        channel.send(MessageEnvelope{tarko::ser::PayloadMessage{std::move(*encoded)}});
    } catch (const IpcError& e) {
        mark_child_lost(child, e.what());
    }
}

// Takes messages until receive has none left. A failed receive only marks the child lost; the
// channel object outlives this call because lose_child, which destroys it, runs from
// service_channels.
void ServerManager::read_child(std::uint16_t port) {
    const auto it = children_.find(port);
    if (it == children_.end())
        return;
    Child& child = it->second;
    while (child.channel && child.channel->valid()) {
        IpcReceived received;
        try {
            received = child.channel->receive();
        } catch (const IpcError& e) {
            mark_child_lost(child, e.what());
            return;
        }
        // A dropped frame costs only itself: the loop goes on with the next one and the channel
        // stays open.
        if (!received.dropped.empty()) {
            logger_->warn("Dropped a frame from the subprocess on port {}: {}", port,
                          received.dropped);
            continue;
        }
        if (!received.message)
            return;
        dispatch(*child.channel, child.origin, *received.message);
    }
}

// The counterpart of read_child for the channel to the parent: records get the fixed parent
// origin, and a failure ends in parent_lost, which has no restart.
void ServerManager::read_parent() {
    while (parent_channel_ && parent_channel_->valid()) {
        IpcReceived received;
        try {
            received = parent_channel_->receive();
        } catch (const IpcError& e) {
            parent_lost(e.what());
            return;
        }
        if (!received.dropped.empty()) {
            logger_->warn("Dropped a frame from the parent process: {}", received.dropped);
            continue;
        }
        if (!received.message)
            return;
        dispatch(*parent_channel_, kParentOrigin, *received.message);
    }
}

// While a record is being applied, current_channel_ names where it came from, so that broadcasts
// made on the way skip the sender. Messages that are not events are ignored.
void ServerManager::dispatch(IpcChannel& channel, Origin origin, const MessageEnvelope& message) {
    const auto* event = std::get_if<EventMessage>(&message.message);
    if (event == nullptr)
        return;
    current_channel_ = &channel;
    apply_mirror_record(origin, *event);
    current_channel_ = nullptr;
}

// Shared by dispatch and apply_node_record. Both set a member before the call and clear it
// afterwards with a plain assignment, so an exception escaping from here would leave
// current_channel_ or applying_node_record_ set.
void ServerManager::apply_mirror_record(Origin origin, const EventMessage& event) {
    // A record that does not fit this process is its sender's fault, not a
    // reason to stop serving.
    try {
        switch (event.code) {
            case kGameUpdateKind:
                apply_game_update(*this, event, origin);
                break;
            case kGameRemovedKind:
                apply_game_removed(*this, event);
                break;
            case kPersistentTransferKind:
                receive_persistent_transfer(*this, event, origin);
                // A token issued in one child is honoured in every other.
                broadcast(event, true, true);
                break;
            default:
                break;
        }
    } catch (const std::exception& e) {
        logger_->error("Failed to apply IPC record {}: {}", event.code, e.what());
    }
}

// Sends a record to the cluster, the parent and the children as far as each applies; the two flags
// do not affect the cluster. With children A, B and C, a record read from A goes on to B and C but
// not back to A.
void ServerManager::broadcast(const EventMessage& message, bool to_parent, bool to_children) {
    // A record that came from another node is not published again, or nodes would keep passing it
    // among themselves.
    if (cluster_ && !applying_node_record_)
        cluster_->publish(message);
    const bool parent = to_parent && parent_channel_ && parent_channel_->valid() &&
                        parent_channel_.get() != current_channel_;
    // This first pass only finds out whether a child would receive the record, so that nothing is
    // encoded when there is no receiver.
    bool any_child = false;
    if (to_children) {
        for (const auto& [port, child] : children_) {
            any_child = any_child || (child.channel && child.channel->valid() &&
                                      child.channel.get() != current_channel_);
        }
    }
    if (!parent && !any_child)
        return;
    // Encoded once for every channel it goes to.
    frame_scratch_.clear();
    // An encoding failure is met before the first send, so no channel gets part of the record.
    try {
        IpcChannel::append_frame(frame_scratch_, MessageEnvelope{message});
    } catch (const IpcError& e) {
        logger_->error("Failed to send IPC record {}: {}", message.code, e.what());
        return;
    }
    if (parent)
        send_frame_to_parent(frame_scratch_);
    if (any_child) {
        // A failed send closes that child's channel but leaves its entry in the map, so the loop
        // can carry on with the others.
        for (auto& [port, child] : children_) {
            if (child.channel && child.channel->valid() && child.channel.get() != current_channel_)
                send_frame_to_child(child, frame_scratch_);
        }
    }
}

// The channel must be set. A send error becomes a lost child instead of reaching the caller of
// broadcast.
void ServerManager::send_frame_to_child(Child& child, std::span<const std::uint8_t> frame) {
    try {
        child.channel->send_frame(frame);
    } catch (const IpcError& e) {
        mark_child_lost(child, e.what());
    }
}

void ServerManager::send_frame_to_parent(std::span<const std::uint8_t> frame) {
    try {
        parent_channel_->send_frame(frame);
    } catch (const IpcError& e) {
        parent_lost(e.what());
    }
}

// The first half of losing a child: it stops the traffic and notes why, and may be called again
// without harm. The cleanup and the restart wait for service_channels, since callers may still be
// using the channel.
void ServerManager::mark_child_lost(Child& child, std::string reason) {
    // Unregistered before the channel closes, because epoll needs the descriptor still open to
    // remove it and the system may reuse its number afterwards.
    if (child.watched_fd >= 0)
        selector_.remove(static_cast<std::uint64_t>(child.watched_fd));
    child.watched_fd = -1;
    if (child.channel)
        child.channel->close();
    // The first reason is kept, as later errors tend to follow from it. It must not be empty: a
    // non-empty text is what service_channels looks for.
    if (child.lost_reason.empty())
        child.lost_reason = std::move(reason);
}

// Closes the channel but keeps the object, which read_parent or dispatch may still be using
// further up the stack. Afterwards valid() ends the read loop and keeps broadcast from sending.
void ServerManager::parent_lost(const std::string& reason) {
    if (parent_watched_fd_ >= 0)
        selector_.remove(static_cast<std::uint64_t>(parent_watched_fd_));
    parent_watched_fd_ = -1;
    parent_channel_->close();
    logger_->debug("{}", reason);
}

void ServerManager::service_channels() {
    // Bytes a socket did not take at once go out now rather than with the
    // next record, which may be long in coming.
    if (parent_channel_ && parent_channel_->pending_output() > 0) {
        try {
            parent_channel_->flush();
        } catch (const IpcError& e) {
            parent_lost(e.what());
        }
    }
    for (auto& [port, child] : children_) {
        if (!child.channel || child.channel->pending_output() == 0)
            continue;
        try {
            child.channel->flush();
        } catch (const IpcError& e) {
            mark_child_lost(child, e.what());
        }
    }
    // Comes after the flushes, so a child whose flush has just failed is handled in the same pass.
    for (auto& [port, child] : children_) {
        if (!child.lost_reason.empty())
            lose_child(port, child);
    }
    // Last, because lose_child has just added the pids of newly lost children.
    reap_children();
}

// The second half of losing a child: drops what it reported, hands its pid over for reaping and
// plans the restart. The entry stays in children_ even after giving up, so the port remains taken.
void ServerManager::lose_child(std::uint16_t port, Child& child) {
    const auto type = server_type_name(servers_config_[child.config_index].type);
    const auto lived = clock_.now() - child.started;
    logger_->warn("Lost the subprocess {} for {} on port {}: {}", child.pid, type, port,
                  child.lost_reason);
    // Cleared so that the next service_channels does not lose the same child twice.
    child.lost_reason.clear();
    child.channel.reset();
    // What it reported describes rooms and clients that are gone with it.
    const std::size_t games = drop_mirrored_games_from(*this, child.origin);
    const std::size_t records = drop_persistent_peers_from(*this, child.origin);
    logger_->info("Dropped {} mirrored games and {} client records of the subprocess on port {}",
                  games, records, port);
    // The old process is waited for separately, which lets a new one take over the entry before
    // the old one has been reaped.
    if (child.pid > 0)
        unreaped_.push_back(child.pid);
    child.pid = -1;

    // The restart policy judges by how long the child lived; no delay means that it has given up.
    const auto delay = child.restarts.on_death(lived);
    if (!delay) {
        logger_->error(
            "The subprocess for {} on port {} died at start {} times in a row; giving up on it",
            type, port, child.restarts.start_deaths());
        return;
    }
    logger_->info("Restarting the subprocess for {} on port {} in {} ms", type, port,
                  delay->count());
    // Only the port is captured; the entry and its configuration are looked up when the timer
    // fires.
    schedule(delay->count(), [this, port] {
        const auto& config = servers_config_[children_.at(port).config_index];
        logger_->info("Setting up {} on port {} as a subprocess", server_type_name(config.type),
                      port);
        start_child(port);
    });
}

void ServerManager::reap_children() {
    for (auto it = unreaped_.begin(); it != unreaped_.end();) {
        int status = 0;
        // Asks for one pid at a time and without blocking, so the loop is not held up and other
        // child processes keep their status.
        const pid_t done = ::waitpid(*it, &status, WNOHANG);
        if (done == 0) {
            ++it;  // its channel closed a moment before it finished exiting
            continue;
        }
        if (done == *it)
            logger_->info("Subprocess {} {}", *it, describe_status(status));
        // Also reached when waitpid fails, for example because the process was reaped elsewhere;
        // keeping such a pid would repeat the failed call on every pass.
        it = unreaped_.erase(it);
    }
}

// Sets no lost_reason, so closing for a stop leads to no restart. The pids stay in the entries;
// shut_down collects them beforehand and waits for the processes afterwards.
void ServerManager::close_channels() {
    for (auto& [port, child] : children_) {
        if (child.watched_fd >= 0)
            selector_.remove(static_cast<std::uint64_t>(child.watched_fd));
        child.watched_fd = -1;
        child.channel.reset();
    }
    if (parent_channel_) {
        if (parent_watched_fd_ >= 0)
            selector_.remove(static_cast<std::uint64_t>(parent_watched_fd_));
        parent_watched_fd_ = -1;
        parent_channel_->close();
    }
}

}  // namespace server
