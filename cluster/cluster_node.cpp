#include "cluster/cluster_node.hpp"

#include <algorithm>
#include <utility>

#include "server/world/game_key.hpp"
#include "server/world/game.hpp"
#include "server/world/persistent_store.hpp"

namespace server::cluster {
namespace {

RecordKind kind_of(const tarko::ser::EventMessage& record) {
    switch (record.code) {
        case kGameUpdateKind:
            return RecordKind::GameUpdate;
        case kGameRemovedKind:
            return RecordKind::GameRemoved;
        case kPersistentTransferKind:
        case kTokenSpentKind:
            return RecordKind::Client;
        default:
            return RecordKind::Control;
    }
}

tarko::ser::EventMessage control_record(std::uint8_t code) {
    tarko::ser::EventMessage record;
    record.code = code;
    return record;
}

}  // namespace

// The link callbacks capture `this`, so the node must stay at one address. The publisher leaves
// its last two events empty because it receives no channel messages.
ClusterNode::ClusterNode(ClusterHost& host, ClusterConfig config)
    : host_(host),
      config_(std::move(config)),
      publisher_(
          [this](int fd, std::function<void()> on_readable) {
              return host_.watch(fd, std::move(on_readable));
          },
          [this](int fd) { host_.unwatch(fd); },
          RedisLink::Events{[this] { link_ready(); },
                            [this](const std::string& reason) { link_lost(reason); },
                            {},
                            {}}),
      subscriber_(
          [this](int fd, std::function<void()> on_readable) {
              return host_.watch(fd, std::move(on_readable));
          },
          [this](int fd) { host_.unwatch(fd); },
          RedisLink::Events{[this] { link_ready(); },
                            [this](const std::string& reason) { link_lost(reason); },
                            [this](std::span<const std::uint8_t> payload) { receive(payload); },
                            [this] {
                                // The subscription may be confirmed after both links are ready, so
                                // this event too has to try to bring the node up.
                                subscribed_ = true;
                                link_ready();
                            }}) {}

ClusterNode::~ClusterNode() {
    *alive_ = false;
}

void ClusterNode::start() {
    host_.logger().info("Joining the cluster as node '{}' on channel '{}' through Redis at {}:{}",
                        config_.node, config_.channel, config_.redis_host, config_.redis_port);
    connect();
    // The task may outlive the node. It holds a weak pointer to alive_, which expires with the
    // node, and checks it before touching `this`.
    std::weak_ptr<bool> alive = alive_;
    host_.schedule(1000, [this, alive] {
        if (!alive.expired())
            timer();
    });
}

// Runs from start() and from the retry task. The flags are cleared first so that the node counts
// as up again only after this attempt has completed all its steps.
void ClusterNode::connect() {
    subscribed_ = false;
    up_ = false;
    const std::int64_t now = host_.elapsed_ms();
    std::string error;
    if (!publisher_.connect(config_.redis_host, config_.redis_port, config_.password, now, error) ||
        !subscriber_.connect(config_.redis_host, config_.redis_port, config_.password, now,
                             error) ||
        !subscriber_.subscribe(config_.channel)) {
        // subscribe() is given no error string to fill, so an empty one is taken to mean that the
        // subscription failed.
        link_lost(error.empty() ? std::string("cannot subscribe") : error);
    }
}

// Called by three events that may come in different orders: either link ready, or the subscription
// confirmed. The last one passes the test, and up_ keeps went_up() from running twice for one
// connection.
void ClusterNode::link_ready() {
    if (up_ || publisher_.state() != RedisLink::State::Ready ||
        subscriber_.state() != RedisLink::State::Ready || !subscribed_)
        return;
    went_up();
}

void ClusterNode::went_up() {
    up_ = true;
    auto& log = host_.logger();
    // connection_ still holds the state before this success, which picks the message, so it is
    // updated only after the switch.
    switch (connection_) {
        case Connection::Connecting:
            log.info("Connected to Redis at {}:{}; cluster node '{}' is up", config_.redis_host,
                     config_.redis_port, config_.node);
            break;
        case Connection::Lost:
        case Connection::Retrying:
            log.info("Connection to Redis at {}:{} restored after {} ms; resynchronising",
                     config_.redis_host, config_.redis_port, host_.elapsed_ms() - lost_at_ms_);
            break;
        case Connection::Up:
            break;
    }
    connection_ = Connection::Up;
    retry_delay_ms_ = kFirstRetryMs;
    // Whatever happened while away, the other nodes learn it from the full
    // state, and we learn theirs by asking. A request sent just before the
    // link went down may have reached no one, so this one is never held back
    // as a repeat: a node that came back before us published its state while
    // we were not listening, and only our request brings it again.
    publish_state();
    // Makes request_state() pass its spacing test at any time: at 500 ms the gap comes out as
    // 2,500 ms, above the required 1,000.
    last_request_ms_ = -kHeartbeatIntervalMs;
    request_state();
    // Services the publisher now, so the state just handed over need not wait for the next tick.
    publisher_.service(host_.elapsed_ms());
}

void ClusterNode::link_lost(const std::string& reason) {
    // Runs inside hiredis: closing and reconnecting wait for a timer task.
    up_ = false;
    subscribed_ = false;
    // Both connections report one loss; the first one tells.
    if (reconnect_scheduled_)
        return;
    auto& log = host_.logger();
    // A lost link goes from Up to Lost to Retrying, logging at the first two failures and then
    // staying silent. lost_at_ms_ is set only on leaving Up or Connecting, so the outage reported
    // on return covers all the failed attempts.
    switch (connection_) {
        case Connection::Up:
            log.warn(
                "Lost the connection to Redis at {}:{}: {}. Serving on; records wait for its "
                "return",
                config_.redis_host, config_.redis_port, reason);
            connection_ = Connection::Lost;
            lost_at_ms_ = host_.elapsed_ms();
            break;
        case Connection::Connecting:
            log.warn("Cannot reach Redis at {}:{}: {}. Serving on; retrying with back-off",
                     config_.redis_host, config_.redis_port, reason);
            connection_ = Connection::Retrying;
            lost_at_ms_ = host_.elapsed_ms();
            break;
        // Reached when a reconnection attempt has failed; a second report of the same loss has
        // already returned at the guard above.
        case Connection::Lost:
            log.warn(
                "Redis at {}:{} is still unreachable ({}); retrying with back-off up to every "
                "{} ms",
                config_.redis_host, config_.redis_port, reason, kLongestRetryMs);
            connection_ = Connection::Retrying;
            break;
        case Connection::Retrying:
            break;
    }
    retry_later();
}

void ClusterNode::retry_later() {
    if (reconnect_scheduled_)
        return;
    reconnect_scheduled_ = true;
    const std::int64_t delay = retry_delay_ms_;
    // Successive failures wait 250, 500, 1000, 2000, 4000 and then 5000 ms each time. went_up()
    // sets the delay back to 250.
    retry_delay_ms_ = std::min(retry_delay_ms_ * 2, kLongestRetryMs);
    std::weak_ptr<bool> alive = alive_;
    host_.schedule(delay, [this, alive] {
        if (alive.expired())
            return;
        // Cleared before connect(), which can fail at once and call link_lost(); with the flag
        // still set no further attempt would be scheduled.
        reconnect_scheduled_ = false;
        connect();
    });
}

void ClusterNode::publish(const tarko::ser::EventMessage& record) {
    const RecordKind kind = kind_of(record);
    queue(kind,
          kind == RecordKind::GameUpdate || kind == RecordKind::GameRemoved ? game_key(record)
                                                                            : std::string(),
          record);
    if (up_)
        drain();
}

// The record is encoded here, so what waits in the queue is a finished frame. One that cannot be
// encoded is logged and never queued.
void ClusterNode::queue(RecordKind kind, std::string key, const tarko::ser::EventMessage& record) {
    tarko::ser::Bytes frame;
    if (auto appended = append_frame(frame, config_.node, record); !appended) {
        host_.logger().error("Cannot publish cluster record {}: {}", record.code, appended.error());
        return;
    }
    const auto dropped = queue_.push(kind, std::move(key), std::move(frame));
    if (!dropped)
        return;
    // The counter follows the kind of the record that was dropped, not the kind of the one being
    // pushed. Each lost client record is logged, as the full state on reconnection is not counted
    // on to make up for it at once.
    if (*dropped == RecordKind::Client) {
        ++counters_.client_records_dropped;
        // Its client can still play where it is; only another node's
        // server will not know the token.
        host_.logger().error(
            "Cluster queue full ({} records): dropped a client record ({} dropped so far)",
            kQueueLimit, counters_.client_records_dropped);
    } else {
        ++counters_.game_records_dropped;
        // Logs when the count is a power of two, so a long outage does not flood the log: 8 & 7 is
        // 0 and is logged, 6 & 5 is 4 and is not.
        if (counters_.game_records_dropped == 1 ||
            (counters_.game_records_dropped & (counters_.game_records_dropped - 1)) == 0)
            host_.logger().warn(
                "Cluster queue full ({} records): dropped game records ({} so far); the full "
                "state repairs them on reconnection",
                kQueueLimit, counters_.game_records_dropped);
    }
}

// Callers check up_ first. Records go out in queue order until kMaxInFlight are unanswered; the
// rest wait for a later call.
void ClusterNode::drain() {
    while (!queue_.empty() && publisher_.in_flight() < kMaxInFlight) {
        if (!publisher_.publish(config_.channel, queue_.front().frame))
            return;
        // Popped only once the publisher has accepted it, so a refused record stays at the front.
        // An accepted one is not kept for resending; after a lost link the full state makes up for
        // game updates.
        queue_.pop();
        ++counters_.records_out;
    }
}

// Both links are serviced even while the node is not up; only draining waits for that. The
// publisher comes last so that records drained in this tick are serviced in the same tick.
void ClusterNode::service() {
    const std::int64_t now = host_.elapsed_ms();
    subscriber_.service(now);
    if (up_)
        drain();
    publisher_.service(now);
}

void ClusterNode::claim_token(const std::string& token,
                              std::function<void(ClaimOutcome)> done) {
    ++counters_.token_claims;
    std::weak_ptr<bool> alive = alive_;
    auto finish = [this, alive, done = std::move(done)](ClaimOutcome outcome) mutable {
        // Out of hiredis (or out of this call) first: the caller may publish.
        host_.schedule(0, [this, alive, outcome, done = std::move(done)] {
            if (alive.expired())
                return;
            if (outcome == ClaimOutcome::Taken)
                ++counters_.token_claims_refused;
            else if (outcome == ClaimOutcome::Unavailable)
                ++counters_.token_claims_failed;
            done(outcome);
        });
    };
    const std::string key = config_.channel + ":token:" + token;
    auto on_reply = [finish](RedisLink::SetOutcome outcome) mutable {
        finish(outcome == RedisLink::SetOutcome::Set      ? ClaimOutcome::Granted
               : outcome == RedisLink::SetOutcome::Exists ? ClaimOutcome::Taken
                                                          : ClaimOutcome::Unavailable);
    };
    if (!up_ || !publisher_.set_if_absent(key, config_.node, kTokenClaimLifetimeMs, on_reply)) {
        finish(ClaimOutcome::Unavailable);
        return;
    }
    publisher_.service(host_.elapsed_ms());
}

void ClusterNode::publish_state() {
    // What waits of games is stale: the full state says it all.
    queue_.drop_game_records();
    // Receivers drop the games of this node that are not named between the begin and end records,
    // so every hosted game must be queued between the two.
    queue(RecordKind::Control, {}, control_record(kStateBeginKind));
    for (const auto& record : host_.state_records()) {
        const RecordKind kind = kind_of(record);
        queue(kind, kind == RecordKind::GameUpdate ? game_key(record) : std::string(), record);
        // Handed on as it goes, so that a large state does not crowd the
        // queue.
        if (up_)
            drain();
    }
    queue(RecordKind::Control, {}, control_record(kStateEndKind));
    // Tells the others at once which servers are here, rather than at the next timer heartbeat,
    // which is pushed back by the line below.
    queue(RecordKind::Control, {}, heartbeat_record(host_.heartbeat()));
    last_heartbeat_ms_ = host_.elapsed_ms();
    if (up_)
        drain();
}

void ClusterNode::request_state() {
    const std::int64_t now = host_.elapsed_ms();
    // Several nodes heard again at once need one request.
    if (now - last_request_ms_ < kHeartbeatIntervalMs / 2)
        return;
    // Noted even if the request merely waits in the queue. After a request at 5,000 ms, another at
    // 5,600 is skipped and one at 6,000 goes out.
    last_request_ms_ = now;
    queue(RecordKind::Control, {}, control_record(kStateRequestKind));
    if (up_)
        drain();
}

void ClusterNode::timer() {
    const std::int64_t now = host_.elapsed_ms();
    // The 100 ms of slack absorbs timer jitter. If two runs come 1,990 ms after the last
    // heartbeat, it is sent then instead of a second later.
    if (up_ && now - last_heartbeat_ms_ >= kHeartbeatIntervalMs - 100) {
        last_heartbeat_ms_ = now;
        queue(RecordKind::Control, {}, heartbeat_record(host_.heartbeat()));
        drain();
    }
    // Runs while Redis is away too, so an outage of 10 seconds makes the other nodes count as
    // gone.
    expire_nodes(now);
    counters_.publish_errors = publisher_.publish_errors();
    std::weak_ptr<bool> alive = alive_;
    host_.schedule(1000, [this, alive] {
        if (!alive.expired())
            timer();
    });
}

void ClusterNode::expire_nodes(std::int64_t now) {
    for (auto& [name, node] : nodes_) {
        if (!node.alive || now - node.last_heard_ms < kNodeTimeoutMs)
            continue;
        // The entry stays in the map with its origin and last time heard, so node_named() can
        // recognise the node when it returns.
        node.alive = false;
        // Forgets a half-received full state; otherwise a late end record would be judged against
        // an incomplete list of games.
        node.in_state = false;
        node.state_games.clear();
        // The empty `keep` spares nothing, so all games of this origin go.
        const std::size_t games = host_.drop_games_of(node.origin, {});
        host_.logger().warn(
            "Cluster node '{}' was silent for {} ms: taken as gone; {} of its games left the "
            "lists and its servers are not chosen until it is heard again",
            name, now - node.last_heard_ms, games);
    }
}

// Finds or creates the sender's entry and marks it as heard. A name keeps its origin for as long
// as this process runs, and the returned reference stays valid because std::map does not move its
// entries and none is erased here.
ClusterNode::Node& ClusterNode::node_named(const std::string& name, std::int64_t now) {
    auto it = nodes_.find(name);
    if (it == nodes_.end()) {
        Node node;
        node.name = name;
        node.origin = next_origin_++;
        it = nodes_.emplace(name, std::move(node)).first;
    }
    Node& node = it->second;
    if (!node.alive) {
        // Zero means never heard. A new node starts as not alive and takes this same path, but
        // only a returning one is asked for its state.
        const bool known = node.last_heard_ms != 0;
        node.alive = true;
        host_.logger().info("Cluster node '{}' is {}", name, known ? "heard again" : "up");
        // It may have said things we missed while it was taken as gone.
        if (known)
            request_state();
    }
    // Stored as at least 1, so a node first heard at time 0 is not mistaken later for one never
    // heard.
    node.last_heard_ms = std::max<std::int64_t>(now, 1);
    return node;
}

void ClusterNode::receive(std::span<const std::uint8_t> payload) {
    // Redis hands us our own records too; they are never applied.
    if (frame_node(payload) == config_.node)
        return;
    auto decoded = decode_frame(payload);
    if (!decoded) {
        // A frame that does not decode does not count as a sign of life: its sender's silence
        // keeps growing.
        ++counters_.records_bad;
        log_bad_record(decoded.error());
        return;
    }
    ++counters_.records_in;
    Node& node = node_named(decoded->node, host_.elapsed_ms());
    ++node.records_in;
    apply(node, decoded->event);
}

void ClusterNode::apply(Node& node, const tarko::ser::EventMessage& event) {
    switch (event.code) {
        case kGameUpdateKind:
            if (node.in_state)
                node.state_games.insert(game_key(event));
            host_.apply_record(node.origin, event);
            break;
        case kGameRemovedKind:
        case kPersistentTransferKind:
        case kTokenSpentKind:
            host_.apply_record(node.origin, event);
            break;
        case kHeartbeatKind:
            if (auto heartbeat = read_heartbeat(event)) {
                node.heartbeat = std::move(*heartbeat);
            } else {
                ++counters_.records_bad;
                log_bad_record("malformed heartbeat from node '" + node.name + "'");
            }
            break;
        case kStateBeginKind:
            node.in_state = true;
            node.state_games.clear();
            break;
        case kStateEndKind:
            if (node.in_state) {
                const auto& named = node.state_games;
                const std::size_t gone = host_.drop_games_of(
                    node.origin,
                    [&named](std::string_view key) { return named.contains(std::string(key)); });
                if (gone > 0)
                    host_.logger().info("{} games of cluster node '{}' ended while we were apart",
                                        gone, node.name);
            }
            node.in_state = false;
            node.state_games.clear();
            break;
        case kStateRequestKind:
            if (!state_scheduled_) {
                // One full state answers every request of the moment.
                state_scheduled_ = true;
                std::weak_ptr<bool> alive = alive_;
                host_.schedule(0, [this, alive] {
                    if (alive.expired())
                        return;
                    state_scheduled_ = false;
                    if (up_)
                        publish_state();
                });
            }
            break;
        default:
            break;
    }
}

void ClusterNode::log_bad_record(const std::string& reason) {
    const auto verdict = bad_records_log_.admit(host_.elapsed_ms());
    // Reports how many lines were held back before writing the next one, so the log stays in
    // order.
    if (verdict.suppressed_before > 0)
        host_.logger().warn("{}", bad_records_log_.summary(verdict.suppressed_before));
    if (verdict.write)
        host_.logger().warn("Dropped a record on the cluster channel: {}", reason);
}

// Compares addresses as exact text. The last heartbeat of a silent node is still stored, so the
// alive test is what rules its servers out.
bool ClusterNode::address_alive(std::string_view address) const {
    for (const auto& [name, node] : nodes_) {
        if (!node.alive)
            continue;
        for (const auto& server : node.heartbeat.servers) {
            if (server.address == address)
                return true;
        }
    }
    return false;
}

// No value means that no live node reports the address, which differs from a server with 0
// players. If two nodes report it, the first by name answers.
std::optional<std::uint32_t> ClusterNode::address_players(std::string_view address) const {
    for (const auto& [name, node] : nodes_) {
        if (!node.alive)
            continue;
        for (const auto& server : node.heartbeat.servers) {
            if (server.address == address)
                return server.players;
        }
    }
    return std::nullopt;
}

// A copy sorted by name that also lists nodes taken as gone.
std::vector<NodeStatus> ClusterNode::nodes() const {
    const std::int64_t now = host_.elapsed_ms();
    std::vector<NodeStatus> list;
    for (const auto& [name, node] : nodes_) {
        list.push_back(
            {name, node.alive, now - node.last_heard_ms, node.heartbeat, node.records_in});
    }
    return list;
}

ClusterCounters ClusterNode::counters() const {
    ClusterCounters counters = counters_;
    // These two totals live in the queue and the publisher, so they are read fresh; the copy in
    // counters_ can be a second old.
    counters.updates_folded = queue_.folded();
    counters.publish_errors = publisher_.publish_errors();
    return counters;
}

// A node that has never reached Redis shows "connecting" only until its first failure, then
// "retrying".
std::string_view ClusterNode::state_name() const {
    switch (connection_) {
        case Connection::Up:
            return up_ ? "connected" : "connecting";
        case Connection::Connecting:
            return "connecting";
        case Connection::Lost:
        case Connection::Retrying:
            return "retrying";
    }
    return "unknown";
}

}  // namespace server::cluster
