#include "cluster/redis_link.hpp"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace server::cluster {
namespace {

RedisLink* link_of(const redisAsyncContext* context) {
    return static_cast<RedisLink*>(context->data);
}

std::string error_text(const redisAsyncContext* context, std::string_view fallback) {
    if (context != nullptr && context->errstr != nullptr && context->errstr[0] != '\0')
        return context->errstr;
    return std::string(fallback);
}

}  // namespace

RedisLink::RedisLink(Watch watch, Unwatch unwatch, Events events)
    : watch_(std::move(watch)), unwatch_(std::move(unwatch)), events_(std::move(events)) {}

RedisLink::~RedisLink() {
    close();
}

bool RedisLink::connect(const std::string& host, std::uint16_t port, const std::string& password,
                        std::int64_t now_ms, std::string& error) {
    close();
    redisAsyncContext* context = redisAsyncConnect(host.c_str(), port);
    if (context == nullptr) {
        error = "out of memory";
        return false;
    }
    // hiredis can return a context that already holds an error; it still has to be freed, after
    // its text is copied.
    if (context->err != 0) {
        error = error_text(context, "cannot connect");
        redisAsyncFree(context);
        return false;
    }
    context_ = context;
    // The callbacks find the link through context->data and the event hooks through ev.data, so
    // the link must stay at one address while connected.
    context->data = this;
    context->ev.data = this;
    context->ev.addRead = &RedisLink::add_read;
    context->ev.delRead = &RedisLink::del_read;
    context->ev.addWrite = &RedisLink::add_write;
    context->ev.delWrite = &RedisLink::del_write;
    context->ev.cleanup = &RedisLink::cleanup;
    state_ = State::Connecting;
    connect_started_ms_ = now_ms;
    // Text left from an earlier connection would make service close the new one.
    deferred_failure_.clear();
    // After the hooks: setting the callback asks for the first write event,
    // which tells that the connection is made.
    redisAsyncSetConnectCallback(context, &RedisLink::on_connect);
    redisAsyncSetDisconnectCallback(context, &RedisLink::on_disconnect);
    if (!password.empty()) {
        // Argument vectors, never a format string: the password is data.
        const char* argv[] = {"AUTH", password.data()};
        const std::size_t lengths[] = {4, password.size()};
        // hiredis buffers commands while connecting, so AUTH queued here goes out ahead of
        // whatever the owner sends later.
        redisAsyncCommandArgv(context, &RedisLink::on_auth_reply, nullptr, 2, argv, lengths);
    }
    return true;
}

bool RedisLink::subscribe(const std::string& channel) {
    // Ready is not required, unlike in publish: the command can wait in hiredis's buffer until the
    // connection is made.
    if (context_ == nullptr)
        return false;
    const char* argv[] = {"SUBSCRIBE", channel.data()};
    const std::size_t lengths[] = {9, channel.size()};
    return redisAsyncCommandArgv(context_, &RedisLink::on_subscribe_reply, nullptr, 2, argv,
                                 lengths) == REDIS_OK;
}

bool RedisLink::publish(const std::string& channel, std::span<const std::uint8_t> payload) {
    if (context_ == nullptr || state_ != State::Ready)
        return false;
    const char* argv[] = {"PUBLISH", channel.data(), reinterpret_cast<const char*>(payload.data())};
    // Explicit lengths let the payload hold zero bytes.
    const std::size_t lengths[] = {7, channel.size(), payload.size()};
    if (redisAsyncCommandArgv(context_, &RedisLink::on_publish_reply, nullptr, 3, argv, lengths) !=
        REDIS_OK)
        return false;
    // Counted only once hiredis has accepted the command, as on_publish_reply takes one off for
    // each.
    ++in_flight_;
    return true;
}

bool RedisLink::set_if_absent(const std::string& key, const std::string& value,
                              std::int64_t ttl_ms, SetDone done) {
    if (context_ == nullptr || state_ != State::Ready)
        return false;
    const std::string ttl = std::to_string(ttl_ms);
    const char* argv[] = {"SET", key.data(), value.data(), "NX", "PX", ttl.data()};
    const std::size_t lengths[] = {3, key.size(), value.size(), 2, 2, ttl.size()};
    auto* pending = new SetDone(std::move(done));
    if (redisAsyncCommandArgv(context_, &RedisLink::on_set_reply, pending, 6, argv, lengths) !=
        REDIS_OK) {
        delete pending;
        return false;
    }
    return true;
}

void RedisLink::service(std::int64_t now_ms) {
    if (context_ != nullptr && !deferred_failure_.empty()) {
        const std::string reason = std::move(deferred_failure_);
        deferred_failure_.clear();
        // close has reset closing_ when it returns, so the report below reaches the owner, while a
        // disconnect raised during close stays silent.
        close();
        report_lost(reason);
        return;
    }
    // An attempt started at 1000 is given up by the first call at 4000 or later.
    if (context_ != nullptr && state_ == State::Connecting &&
        now_ms - connect_started_ms_ >= kConnectTimeoutMs) {
        close();
        report_lost("connection timed out");
        return;
    }
    // While connecting, a write event is what tells that the connection is
    // made; hiredis checks the socket and waits on if it is not.
    if (context_ != nullptr && (want_write_ || state_ == State::Connecting))
        redisAsyncHandleWrite(context_);
}

void RedisLink::close() {
    if (context_ == nullptr) {
        state_ = State::Closed;
        return;
    }
    // Freeing a live connection runs on_disconnect, which would otherwise report a loss the owner
    // asked for.
    closing_ = true;
    redisAsyncContext* context = context_;
    redisAsyncFree(context);  // runs cleanup, which forgets the context
    // Needed for a connection that was never made, where on_disconnect does not run. After
    // on_disconnect it repeats harmlessly, since watched_fd_ is already -1.
    forget_context();
    closing_ = false;
}

void RedisLink::handle_readable() {
    if (context_ != nullptr)
        redisAsyncHandleRead(context_);
}

// Leaves deferred_failure_ alone: service ignores it without a context, and connect clears it.
void RedisLink::forget_context() {
    if (watched_fd_ >= 0)
        unwatch_(watched_fd_);
    watched_fd_ = -1;
    want_write_ = false;
    context_ = nullptr;
    state_ = State::Closed;
    in_flight_ = 0;
}

void RedisLink::report_lost(const std::string& reason) {
    if (!closing_ && events_.lost)
        events_.lost(reason);
}

void RedisLink::on_connect(const redisAsyncContext* context, int status) {
    RedisLink* self = link_of(context);
    if (status != REDIS_OK) {
        // hiredis frees the context when this returns.
        const std::string reason = error_text(context, "connection failed");
        // Resets the link before the event, so the owner's handler sees it Closed.
        self->forget_context();
        self->report_lost(reason);
        return;
    }
    self->state_ = State::Ready;
    if (self->events_.ready)
        self->events_.ready();
}

void RedisLink::on_disconnect(const redisAsyncContext* context, int status) {
    RedisLink* self = link_of(context);
    const std::string reason = status == REDIS_OK ? std::string("connection closed")
                                                  : error_text(context, "connection lost");
    self->forget_context();
    self->report_lost(reason);
}

// Only stores the failure, because this runs while hiredis is still processing replies. A null
// reply means the connection went away first, which is reported elsewhere.
void RedisLink::on_auth_reply(redisAsyncContext* context, void* reply, void*) {
    const auto* answer = static_cast<redisReply*>(reply);
    if (answer == nullptr || answer->type != REDIS_REPLY_ERROR)
        return;
    // Redis's own text names the problem, never the password.
    link_of(context)->deferred_failure_ =
        "Redis refused the password: " + std::string(answer->str, answer->len);
}

void RedisLink::on_publish_reply(redisAsyncContext* context, void* reply, void*) {
    RedisLink* self = link_of(context);
    // forget_context may have zeroed the counter, and an unsigned decrement from 0 would wrap.
    if (self->in_flight_ > 0)
        --self->in_flight_;
    const auto* answer = static_cast<redisReply*>(reply);
    // A refused publish is counted, but the link stays up.
    if (answer != nullptr && answer->type == REDIS_REPLY_ERROR)
        ++self->publish_errors_;
}

void RedisLink::on_set_reply(redisAsyncContext*, void* reply, void* data) {
    // Owned here from the command on; hiredis calls every pending callback
    // once, with no reply when the connection goes first.
    std::unique_ptr<SetDone> done(static_cast<SetDone*>(data));
    const auto* answer = static_cast<redisReply*>(reply);
    SetOutcome outcome = SetOutcome::Failed;
    if (answer != nullptr && answer->type == REDIS_REPLY_STATUS &&
        std::string_view(answer->str, answer->len) == "OK")
        outcome = SetOutcome::Set;
    else if (answer != nullptr && answer->type == REDIS_REPLY_NIL)
        outcome = SetOutcome::Exists;
    if (*done)
        (*done)(outcome);
}

// hiredis keeps this callback for the channel, so it gets the confirmation and then each message.
void RedisLink::on_subscribe_reply(redisAsyncContext* context, void* reply, void*) {
    const auto* answer = static_cast<redisReply*>(reply);
    if (answer == nullptr)
        return;
    RedisLink* self = link_of(context);
    if (answer->type == REDIS_REPLY_ERROR) {
        self->deferred_failure_ =
            "Redis refused the subscription: " + std::string(answer->str, answer->len);
        return;
    }
    // ["message", channel, payload]; confirmations are ["subscribe", ...].
    if (answer->type != REDIS_REPLY_ARRAY || answer->elements != 3)
        return;
    const redisReply* kind = answer->element[0];
    const redisReply* payload = answer->element[2];
    if (kind->type != REDIS_REPLY_STRING)
        return;
    const std::string_view what(kind->str, kind->len);
    if (what == "subscribe") {
        if (self->events_.subscribed)
            self->events_.subscribed();
        return;
    }
    // The payload's type is tested only here, since a confirmation carries a number as its third
    // element.
    if (what != "message" || payload->type != REDIS_REPLY_STRING)
        return;
    if (self->events_.message) {
        // The bytes belong to the reply, which hiredis frees after this callback returns; a
        // handler that needs them longer must copy them.
        self->events_.message(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(payload->str), payload->len));
    }
}

void RedisLink::add_read(void* data) {
    auto* self = static_cast<RedisLink*>(data);
    // hiredis asks for reading again after each read, so a socket already watched is left as it
    // is.
    if (self->watched_fd_ >= 0 || self->context_ == nullptr)
        return;
    const int fd = self->context_->c.fd;
    // If the watch is refused, watched_fd_ stays -1 and the next request tries again.
    if (self->watch_(fd, [self] { self->handle_readable(); }))
        self->watched_fd_ = fd;
}

void RedisLink::del_read(void* data) {
    auto* self = static_cast<RedisLink*>(data);
    if (self->watched_fd_ >= 0)
        self->unwatch_(self->watched_fd_);
    self->watched_fd_ = -1;
}

void RedisLink::add_write(void* data) {
    // Nothing is written here; service acts on the flag.
    static_cast<RedisLink*>(data)->want_write_ = true;
}

void RedisLink::del_write(void* data) {
    static_cast<RedisLink*>(data)->want_write_ = false;
}

void RedisLink::cleanup(void* data) {
    auto* self = static_cast<RedisLink*>(data);
    // The watch must end before hiredis closes the socket, as the system may give the same number
    // to another one.
    if (self->watched_fd_ >= 0)
        self->unwatch_(self->watched_fd_);
    self->watched_fd_ = -1;
    self->want_write_ = false;
}

}  // namespace server::cluster
