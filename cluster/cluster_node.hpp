#pragma once
// This process as a node of a cluster: the records it broadcasts to its
// children and parent also go out on one Redis channel, tagged with the
// node's name, and the records other nodes publish there are applied here as
// if a child had sent them. A node publishes its full state when it
// (re)connects or is asked, and a heartbeat every 2 seconds; a node silent
// for 10 seconds is taken as gone until it is heard again.
//
// Redis may go away at any time: the node keeps serving, logs each change of
// the connection once, retries with back-off and resynchronises on return.
// Records wait in a bounded queue meanwhile (see OutgoingQueue).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <spdlog/logger.h>

#include "cluster/cluster_frame.hpp"
#include "cluster/heartbeat.hpp"
#include "cluster/outgoing_queue.hpp"
#include "cluster/redis_link.hpp"
#include "config/config.hpp"
#include "log/log_rate_limiter.hpp"
#include "server/world/world.hpp"

namespace server::cluster {

// The origins of other nodes' records; below are this process's children.
inline constexpr Origin kFirstNodeOrigin = 0x40000000U;

// What the node needs of the process that runs it.
class ClusterHost {
public:
    virtual ~ClusterHost() = default;

    virtual std::int64_t elapsed_ms() = 0;
    virtual void schedule(std::int64_t delay_ms, std::function<void()> task) = 0;
    virtual bool watch(int fd, std::function<void()> on_readable) = 0;
    virtual void unwatch(int fd) = 0;
    // Applies a mirror record (game update, game removed, client record) of
    // the node `origin` as a record from a child is applied.
    virtual void apply_record(Origin origin, const tarko::ser::EventMessage& record) = 0;
    // Records describing what this process hosts: an update of every game
    // it hosts, then a transfer of every client record it keeps.
    virtual std::vector<tarko::ser::EventMessage> state_records() = 0;
    virtual Heartbeat heartbeat() = 0;
    // The games of `origin` leave every list; `keep` (when set) spares the
    // games it answers true for. How many went.
    virtual std::size_t drop_games_of(Origin origin,
                                      const std::function<bool(std::string_view key)>& keep) = 0;
    virtual spdlog::logger& logger() = 0;
};

// What a claim of a token in Redis came to.
enum class ClaimOutcome : std::uint8_t { Granted, Taken, Unavailable };

struct NodeStatus {
    std::string name;
    bool alive = false;
    std::int64_t silent_ms = 0;
    Heartbeat last_heartbeat;
    std::uint64_t records_in = 0;
};

struct ClusterCounters {
    std::uint64_t records_out = 0;
    std::uint64_t records_in = 0;
    // Records that arrived and were not well-formed.
    std::uint64_t records_bad = 0;
    std::uint64_t updates_folded = 0;
    std::uint64_t game_records_dropped = 0;
    std::uint64_t client_records_dropped = 0;
    std::uint64_t publish_errors = 0;
    std::uint64_t token_claims = 0;
    std::uint64_t token_claims_refused = 0;
    std::uint64_t token_claims_failed = 0;
};

class ClusterNode {
public:
    static constexpr std::int64_t kHeartbeatIntervalMs = 2000;
    static constexpr std::int64_t kNodeTimeoutMs = 10000;
    static constexpr std::int64_t kFirstRetryMs = 250;
    static constexpr std::int64_t kLongestRetryMs = 5000;
    static constexpr std::size_t kQueueLimit = 100000;
    // Records handed to Redis and not answered yet; beyond, they wait here.
    static constexpr std::size_t kMaxInFlight = 4096;

    // `config.node` must be set (the manager fills in the default).
    ClusterNode(ClusterHost& host, ClusterConfig config);
    ClusterNode(const ClusterNode&) = delete;
    ClusterNode& operator=(const ClusterNode&) = delete;
    ~ClusterNode();

    // Connects and starts the heartbeat.
    void start();
    // Publishes a record this process broadcasts (queued while Redis is away).
    void publish(const tarko::ser::EventMessage& record);
    // Once per tick: hands queued records to Redis and writes them out.
    void service();

    // Claims `token` for this node, atomically across the cluster (SET NX in
    // Redis, kept for kTokenClaimLifetimeMs): Granted for the first claim
    // anywhere, Taken for every later one, Unavailable while Redis cannot
    // tell. `done` runs in a later tick of the host's loop (never inside
    // this call or inside hiredis), unless the node is gone by then.
    void claim_token(const std::string& token, std::function<void(ClaimOutcome)> done);

    // Applies one message of the channel; public for tests and benchmarks.
    void receive(std::span<const std::uint8_t> payload);
    // Takes the nodes silent for kNodeTimeoutMs as gone (the node's timer
    // does it every second).
    void expire_silent_nodes() { expire_nodes(host_.elapsed_ms()); }

    bool connected() const { return up_; }
    const std::string& name() const { return config_.node; }
    const ClusterConfig& config() const { return config_; }
    bool is_node_origin(Origin origin) const { return origin >= kFirstNodeOrigin; }
    // Whether a live node announces `address` as one it serves.
    bool address_alive(std::string_view address) const;
    // The players a live node reported at `address`.
    std::optional<std::uint32_t> address_players(std::string_view address) const;

    std::vector<NodeStatus> nodes() const;
    std::size_t queued() const { return queue_.size(); }
    ClusterCounters counters() const;
    // "connecting", "connected", "retrying"
    std::string_view state_name() const;

private:
    struct Node {
        std::string name;
        Origin origin = 0;
        std::int64_t last_heard_ms = 0;
        bool alive = false;
        Heartbeat heartbeat;
        std::uint64_t records_in = 0;
        // Between the begin and the end of its full state: the games named.
        bool in_state = false;
        std::unordered_set<std::string> state_games;
    };
    enum class Connection : std::uint8_t { Connecting, Up, Lost, Retrying };

    void connect();
    void link_ready();
    void link_lost(const std::string& reason);
    void retry_later();
    void went_up();
    void queue(RecordKind kind, std::string game_key, const tarko::ser::EventMessage& record);
    void drain();
    void publish_state();
    void request_state();
    void timer();
    void expire_nodes(std::int64_t now);
    Node& node_named(const std::string& name, std::int64_t now);
    void apply(Node& node, const tarko::ser::EventMessage& event);
    void log_bad_record(const std::string& reason);

    ClusterHost& host_;
    ClusterConfig config_;
    RedisLink publisher_;
    RedisLink subscriber_;
    bool subscribed_ = false;
    bool up_ = false;
    Connection connection_ = Connection::Connecting;
    std::int64_t retry_delay_ms_ = kFirstRetryMs;
    std::int64_t lost_at_ms_ = 0;
    bool reconnect_scheduled_ = false;
    bool state_scheduled_ = false;
    std::int64_t last_request_ms_ = -kHeartbeatIntervalMs;
    std::int64_t last_heartbeat_ms_ = 0;
    OutgoingQueue queue_{kQueueLimit};
    std::map<std::string, Node, std::less<>> nodes_;
    Origin next_origin_ = kFirstNodeOrigin;
    ClusterCounters counters_;
    LogRateLimiter bad_records_log_;
    // Set while the node is being destroyed: scheduled tasks do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace server::cluster
