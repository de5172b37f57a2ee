#pragma once
// One connection to Redis through hiredis's asynchronous API, driven by the
// process's own loop: the socket is watched by the loop's selector (through
// the `watch` and `unwatch` callables), replies and channel messages are read
// when it is readable, and what hiredis buffered for writing goes out when
// the owner calls `flush` (after publishing, and once per tick). Nothing here
// blocks, except the name lookup of a Redis host given by name.
//
// The events are called from inside hiredis; they must not destroy the link
// or call `connect` or `close` (schedule that for later instead).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

struct redisAsyncContext;

namespace server::cluster {

class RedisLink {
public:
    using Watch = std::function<bool(int fd, std::function<void()> on_readable)>;
    using Unwatch = std::function<void(int fd)>;

    struct Events {
        // The connection is up (and AUTH, when a password is set, is sent).
        std::function<void()> ready;
        // The connection ended or could not be made; `reason` never holds
        // the password.
        std::function<void(const std::string& reason)> lost;
        // A message on the subscribed channel.
        std::function<void(std::span<const std::uint8_t> payload)> message;
        // Redis confirmed the subscription.
        std::function<void()> subscribed;
    };

    enum class State : std::uint8_t { Closed, Connecting, Ready };

    // What SET NX answered: the key was set by us, it was there already, or
    // there is no telling (no connection, an error, the link went away).
    enum class SetOutcome : std::uint8_t { Set, Exists, Failed };
    using SetDone = std::function<void(SetOutcome)>;

    static constexpr std::int64_t kConnectTimeoutMs = 3000;

    RedisLink(Watch watch, Unwatch unwatch, Events events);
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;
    // Closes without calling `lost`.
    ~RedisLink();

    // Starts connecting (a link that is not closed is closed first, without
    // `lost`). False, with the reason, when it cannot even start.
    bool connect(const std::string& host, std::uint16_t port, const std::string& password,
                 std::int64_t now_ms, std::string& error);
    // SUBSCRIBE; `message` gets what arrives. False when not connected.
    bool subscribe(const std::string& channel);
    // PUBLISH; counted in flight until Redis answers. False when not ready.
    bool publish(const std::string& channel, std::span<const std::uint8_t> payload);
    // SET key value NX PX ttl_ms: an atomic claim of `key`. `done` gets the
    // outcome from inside hiredis (also Failed when the link closes first),
    // exactly once; false, without calling it, when not ready.
    bool set_if_absent(const std::string& key, const std::string& value, std::int64_t ttl_ms,
                       SetDone done);
    // Writes what hiredis holds for the socket; gives up a connection
    // attempt older than kConnectTimeoutMs and reports a refused AUTH (both
    // through `lost`).
    void service(std::int64_t now_ms);
    // Ends the connection without calling `lost`.
    void close();

    State state() const { return state_; }
    std::size_t in_flight() const { return in_flight_; }
    std::uint64_t publish_errors() const { return publish_errors_; }

private:
    static void on_connect(const redisAsyncContext* context, int status);
    static void on_disconnect(const redisAsyncContext* context, int status);
    static void on_auth_reply(redisAsyncContext* context, void* reply, void* data);
    static void on_publish_reply(redisAsyncContext* context, void* reply, void* data);
    static void on_set_reply(redisAsyncContext* context, void* reply, void* data);
    static void on_subscribe_reply(redisAsyncContext* context, void* reply, void* data);
    static void add_read(void* data);
    static void del_read(void* data);
    static void add_write(void* data);
    static void del_write(void* data);
    static void cleanup(void* data);

    void handle_readable();
    // The context is gone (freed by hiredis or by us).
    void forget_context();
    void report_lost(const std::string& reason);

    Watch watch_;
    Unwatch unwatch_;
    Events events_;
    redisAsyncContext* context_ = nullptr;
    State state_ = State::Closed;
    int watched_fd_ = -1;
    bool want_write_ = false;
    bool closing_ = false;
    std::int64_t connect_started_ms_ = 0;
    std::string deferred_failure_;
    std::size_t in_flight_ = 0;
    std::uint64_t publish_errors_ = 0;
};

}  // namespace server::cluster
