#include "runtime/child_processes.hpp"

#include <sys/wait.h>

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "runtime/struct_codec.hpp"
#include "runtime/subprocess.hpp"

namespace server {
namespace {

using tarko::ser::EventMessage;
using tarko::ser::MessageEnvelope;

std::string describe_status(int status) {
    if (WIFEXITED(status))
        return fmt::format("exited with status {}", WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return fmt::format("was killed by signal {}", WTERMSIG(status));
    return fmt::format("ended with wait status {}", status);
}

}  // namespace

ChildProcesses::ChildProcesses(ChildHost& host, std::unique_ptr<IpcChannel> parent)
    : host_(host), parent_(std::move(parent)) {
    if (parent_valid()) {
        // Wakes the loop when the parent sends; the tick reads the channel.
        if (host_.watch(parent_->descriptor(), [] {}))
            parent_watched_fd_ = parent_->descriptor();
    }
}

ChildProcesses::~ChildProcesses() {
    close();
}

IpcChannel* ChildProcesses::child_channel(std::uint16_t port) {
    const auto it = children_.find(port);
    return it != children_.end() && it->second.channel && it->second.channel->valid()
               ? it->second.channel.get()
               : nullptr;
}

pid_t ChildProcesses::child_pid(std::uint16_t port) const {
    const auto it = children_.find(port);
    return it != children_.end() ? it->second.pid : -1;
}

void ChildProcesses::start(std::size_t config_index) {
    const auto& config = host_.server_config(config_index);
    auto& log = host_.logger();
    log.info("Setting up {} on port {} as a subprocess", server_type_name(config.type),
             config.port);
    if (!handle_start_subprocess) {
        log.error("handle_start_subprocess is not configured! Cannot start subprocess for port {}",
                  config.port);
        return;
    }
    auto [entry, created] = children_.try_emplace(config.port);
    if (!created) {
        log.error("Port {} is already served by a subprocess; this entry is not started",
                  config.port);
        return;
    }
    entry->second.config_index = config_index;
    launch(config.port);
}

void ChildProcesses::launch(std::uint16_t port) {
    Child& child = children_.at(port);
    const auto& config = host_.server_config(child.config_index);
    auto& log = host_.logger();
    child.origin = next_origin_++;
    child.started = host_.now();
    child.lost_reason.clear();

    child.channel = IpcChannel::create_pair();
    if (!child.channel) {
        log.error("Failed to create IPC socket pair for port {}", port);
        mark_lost(child, "no socket pair");
        return;
    }
    IpcChannel& channel = *child.channel;
    const Origin origin = child.origin;
    const bool watched = host_.watch(channel.descriptor(), [this, port, origin] {
        const auto it = children_.find(port);
        // A callback of a channel that was replaced since does nothing.
        if (it == children_.end() || !it->second.channel || it->second.origin != origin)
            return;
        std::string broken;
        if (!read(*it->second.channel, origin, fmt::format("the subprocess on port {}", port),
                  broken))
            mark_lost(it->second, std::move(broken));
    });
    if (watched)
        child.watched_fd = channel.descriptor();
    else
        log.error("Failed to add new server to sock selector!");

    const auto pid = handle_start_subprocess(std::to_string(channel.partner_descriptor()));
    channel.close_partner();
    if (!pid) {
        mark_lost(child, "the process could not be started");
        return;
    }
    child.pid = *pid;
    log.info("Started subprocess {} for {} on port {}", child.pid, server_type_name(config.type),
             port);

    auto encoded =
        encode_struct(host_.child_configuration(child.config_index, channel.descriptor()));
    if (!encoded) {
        log.error("Failed to serialize config for subprocess on port {}: {}", port,
                  encoded.error().message);
        return;
    }
    try {
        channel.send(MessageEnvelope{tarko::ser::PayloadMessage{std::move(*encoded)}});
        // What the others know goes first, so that the new child answers
        // like them from its first client on.
        for (const auto& record : host_.state_for_new_child())
            channel.send(MessageEnvelope{record});
    } catch (const IpcError& e) {
        mark_lost(child, e.what());
    }
}

void ChildProcesses::read_parent() {
    if (!parent_valid())
        return;
    std::string broken;
    if (!read(*parent_, kParentOrigin, "the parent process", broken))
        parent_lost(broken);
}

bool ChildProcesses::read(IpcChannel& channel, Origin origin, std::string_view from,
                          std::string& broken) {
    // The host may send on this very channel while it applies a record, or
    // lose it: the loop checks it before every read.
    while (channel.valid()) {
        IpcReceived received;
        try {
            received = channel.receive();
        } catch (const IpcError& e) {
            broken = e.what();
            return false;
        }
        if (!received.dropped.empty()) {
            host_.logger().warn("Dropped a frame from {}: {}", from, received.dropped);
            continue;
        }
        if (!received.message)
            return true;
        if (const auto* record = std::get_if<EventMessage>(&received.message->message))
            host_.apply_record(origin, *record);
    }
    return true;
}

void ChildProcesses::send(const EventMessage& record, bool to_parent, bool to_children,
                          Origin except) {
    const bool parent = to_parent && except != kParentOrigin && parent_valid();
    bool any_child = false;
    if (to_children) {
        for (const auto& [port, child] : children_) {
            any_child = any_child || (child.origin != except && child.channel &&
                                      child.channel->valid());
        }
    }
    if (!parent && !any_child)
        return;
    frame_scratch_.clear();
    try {
        IpcChannel::append_frame(frame_scratch_, MessageEnvelope{record});
    } catch (const IpcError& e) {
        host_.logger().error("Failed to send IPC record {}: {}", record.code, e.what());
        return;
    }
    if (parent)
        send_frame_to_parent(frame_scratch_);
    if (any_child) {
        for (auto& [port, child] : children_) {
            if (child.origin != except && child.channel && child.channel->valid())
                send_frame(child, frame_scratch_);
        }
    }
}

bool ChildProcesses::send_to(Origin to, const EventMessage& record) {
    frame_scratch_.clear();
    try {
        IpcChannel::append_frame(frame_scratch_, MessageEnvelope{record});
    } catch (const IpcError& e) {
        host_.logger().error("Failed to send IPC record {}: {}", record.code, e.what());
        return false;
    }
    if (to == kParentOrigin) {
        if (!parent_valid())
            return false;
        send_frame_to_parent(frame_scratch_);
        return parent_valid();
    }
    for (auto& [port, child] : children_) {
        if (child.origin != to || !child.channel || !child.channel->valid())
            continue;
        send_frame(child, frame_scratch_);
        return child.channel->valid();
    }
    return false;
}

void ChildProcesses::send_frame(Child& child, std::span<const std::uint8_t> frame) {
    try {
        child.channel->send_frame(frame);
    } catch (const IpcError& e) {
        mark_lost(child, e.what());
    }
}

void ChildProcesses::send_frame_to_parent(std::span<const std::uint8_t> frame) {
    try {
        parent_->send_frame(frame);
    } catch (const IpcError& e) {
        parent_lost(e.what());
    }
}

void ChildProcesses::mark_lost(Child& child, std::string reason) {
    if (child.watched_fd >= 0)
        host_.unwatch(child.watched_fd);
    child.watched_fd = -1;
    if (child.channel)
        child.channel->close();
    if (child.lost_reason.empty())
        child.lost_reason = std::move(reason);
}

void ChildProcesses::parent_lost(const std::string& reason) {
    if (parent_watched_fd_ >= 0)
        host_.unwatch(parent_watched_fd_);
    parent_watched_fd_ = -1;
    parent_->close();
    host_.logger().debug("{}", reason);
}

void ChildProcesses::service() {
    // Bytes a socket did not take at once go out now rather than with the
    // next record, which may be long in coming.
    if (parent_valid() && parent_->pending_output() > 0) {
        try {
            parent_->flush();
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
            mark_lost(child, e.what());
        }
    }
    for (auto& [port, child] : children_) {
        if (!child.lost_reason.empty())
            lose(port, child);
    }
    reap();
}

void ChildProcesses::lose(std::uint16_t port, Child& child) {
    auto& log = host_.logger();
    const auto type = server_type_name(host_.server_config(child.config_index).type);
    const auto lived = host_.now() - child.started;
    log.warn("Lost the subprocess {} for {} on port {}: {}", child.pid, type, port,
             child.lost_reason);
    child.lost_reason.clear();
    child.channel.reset();
    host_.forget_child(child.origin, port);
    if (child.pid > 0)
        unreaped_.push_back(child.pid);
    child.pid = -1;

    const auto delay = child.restarts.on_death(lived);
    if (!delay) {
        log.error(
            "The subprocess for {} on port {} died at start {} times in a row; giving up on it",
            type, port, child.restarts.start_deaths());
        return;
    }
    log.info("Restarting the subprocess for {} on port {} in {} ms", type, port, delay->count());
    host_.schedule(delay->count(), [this, port] {
        const auto& config = host_.server_config(children_.at(port).config_index);
        host_.logger().info("Setting up {} on port {} as a subprocess",
                            server_type_name(config.type), port);
        launch(port);
    });
}

void ChildProcesses::reap() {
    for (auto it = unreaped_.begin(); it != unreaped_.end();) {
        int status = 0;
        const pid_t done = ::waitpid(*it, &status, WNOHANG);
        if (done == 0) {
            ++it;  // its channel closed a moment before it finished exiting
            continue;
        }
        if (done == *it)
            host_.logger().info("Subprocess {} {}", *it, describe_status(status));
        it = unreaped_.erase(it);
    }
}

void ChildProcesses::close() {
    for (auto& [port, child] : children_) {
        if (child.watched_fd >= 0)
            host_.unwatch(child.watched_fd);
        child.watched_fd = -1;
        child.channel.reset();
    }
    if (parent_) {
        if (parent_watched_fd_ >= 0)
            host_.unwatch(parent_watched_fd_);
        parent_watched_fd_ = -1;
        parent_->close();
    }
}

std::vector<pid_t> ChildProcesses::take_processes() {
    std::vector<pid_t> pids = std::move(unreaped_);
    unreaped_.clear();
    for (auto& [port, child] : children_) {
        if (child.pid > 0)
            pids.push_back(child.pid);
        child.pid = -1;
    }
    return pids;
}

}  // namespace server
