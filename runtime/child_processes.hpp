#pragma once
// The other processes of this machine's part of the deployment, seen from one
// process: the children it runs (one per server marked `subprocess`, each fed
// over its own IPC channel) and, in a child, the channel to its parent. It
// starts children and hands each its configuration, reads what arrives on
// every channel and gives each record to the host with the origin it came
// from, sends records on, loses a child whose channel broke (the host forgets
// what that child reported), starts it again after a back-off and reaps the
// processes that ended.
//
// Everything runs on the host's loop; nothing here blocks. Records are framed
// once for every channel they go to.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>

#include "config/config.hpp"
#include "runtime/child_restart_policy.hpp"
#include "runtime/ipc_channel.hpp"
#include "ser/message.hpp"
#include "ser/value.hpp"
#include "server/world/world.hpp"

namespace server {

// The origin of everything a child's parent sends it.
inline constexpr Origin kParentOrigin = 0xFFFFFFFFU;

// What the child processes need of the process that hosts them.
class ChildHost {
public:
    virtual ~ChildHost() = default;

    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void schedule(std::int64_t delay_ms, std::function<void()> task) = 0;
    // Registers `fd` with the loop's selector; `on_readable` runs when it is.
    virtual bool watch(int fd, std::function<void()> on_readable) = 0;
    virtual void unwatch(int fd) = 0;
    // The configuration record for the child that serves the server entry
    // `config_index`, whose channel has `channel_descriptor` in this process.
    virtual ServerManagerConfig child_configuration(std::size_t config_index,
                                                    int channel_descriptor) = 0;
    virtual const ServerConfig& server_config(std::size_t config_index) = 0;
    // A record that arrived from `origin` (a child, or kParentOrigin).
    virtual void apply_record(Origin origin, const tarko::ser::EventMessage& record) = 0;
    // What a child that just started must be told to see what the others
    // see: the games and client records this process knows.
    virtual std::vector<tarko::ser::EventMessage> state_for_new_child() = 0;
    // The child `origin` is gone: what it reported is forgotten.
    virtual void forget_child(Origin origin, std::uint16_t port) = 0;
    virtual spdlog::logger& logger() = 0;
};

class ChildProcesses {
public:
    // `parent` is the channel to the parent in a child, else null.
    ChildProcesses(ChildHost& host, std::unique_ptr<IpcChannel> parent);
    ChildProcesses(const ChildProcesses&) = delete;
    ChildProcesses& operator=(const ChildProcesses&) = delete;
    ~ChildProcesses();

    // Starts a child for the server entry `config_index` (once per port).
    void start(std::size_t config_index);
    // Reads what the parent sent (a child reads its channel once per tick).
    void read_parent();
    // Sends `record` to the parent (when `to_parent`) and to every child
    // (when `to_children`), but never to the channel of `except`.
    void send(const tarko::ser::EventMessage& record, bool to_parent, bool to_children,
              Origin except);
    // Sends `record` to the one process `to` (a child, or kParentOrigin);
    // false when its channel is not there.
    bool send_to(Origin to, const tarko::ser::EventMessage& record);
    // Once per tick: writes out what the sockets did not take, handles the
    // children whose channel broke, reaps the ended ones.
    void service();
    // Closes every channel: children stop on their own when theirs closes.
    void close();

    // In a child: whether there is (or was) a parent, and whether its
    // channel still works.
    bool has_parent() const { return parent_ != nullptr; }
    bool parent_valid() const { return parent_ && parent_->valid(); }
    IpcChannel* parent_channel() { return parent_.get(); }
    bool has_children() const { return !children_.empty(); }
    // The parent's end of the channel to the child serving `port`; null
    // while there is none (not started, lost, or given up).
    IpcChannel* child_channel(std::uint16_t port);
    pid_t child_pid(std::uint16_t port) const;
    // The processes of children still running or not reaped yet; forgets
    // them (the caller waits for them).
    std::vector<pid_t> take_processes();

private:
    struct Child {
        std::size_t config_index = 0;
        std::unique_ptr<IpcChannel> channel;
        int watched_fd = -1;
        Origin origin = kLocalOrigin;
        pid_t pid = -1;
        std::chrono::steady_clock::time_point started{};
        ChildRestartPolicy restarts;
        // Set when the channel broke; the loss is handled in `service`,
        // outside whatever game code was sending.
        std::string lost_reason;
    };

    void launch(std::uint16_t port);
    // Reads `channel` until nothing whole is waiting, handing each record
    // to the host as coming from `origin`. False when the channel broke
    // (the reason in `broken`).
    bool read(IpcChannel& channel, Origin origin, std::string_view from, std::string& broken);
    void send_frame(Child& child, std::span<const std::uint8_t> frame);
    void send_frame_to_parent(std::span<const std::uint8_t> frame);
    void mark_lost(Child& child, std::string reason);
    void parent_lost(const std::string& reason);
    void lose(std::uint16_t port, Child& child);
    void reap();

    ChildHost& host_;
    std::unique_ptr<IpcChannel> parent_;
    int parent_watched_fd_ = -1;
    // One entry per server run as a child, by port.
    std::map<std::uint16_t, Child> children_;
    Origin next_origin_ = 1;
    // Children whose channel is gone but whose process was not reaped yet.
    std::vector<pid_t> unreaped_;
    tarko::ser::Bytes frame_scratch_;
};

}  // namespace server
