// tarko/client.hpp: the C++ face of the Tarko client library.
//
// Header-only classes over the C interface of tarko/client.h, so that a C++
// game links against the same stable ABI as every other: a Client that
// owns its handle, Events that release themselves, and Values (owning) and
// ValueViews (borrowed) for properties and event contents. Expected
// failures are values here too: calls return the C status (0 is success)
// and last_error() says why; nothing throws.
//
//     tarko::Client client(config);
//     client.connect();
//     for (;;) {                      // the game's frame loop
//         client.service();
//         while (auto event = client.poll()) { ... }
//     }
#ifndef TARKO_CLIENT_HPP
#define TARKO_CLIENT_HPP

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarko/client.h"

namespace tarko {

// A value the caller does not own: one inside an event, array or table.
class ValueView {
public:
    ValueView() = default;
    explicit ValueView(const tarko_value* value) : value_(value) {}

    explicit operator bool() const { return value_ != nullptr; }
    int kind() const { return value_ ? tarko_value_kind(value_) : TARKO_VALUE_NULL; }
    const tarko_value* get() const { return value_; }

    std::optional<bool> as_bool() const {
        int out = 0;
        if (tarko_value_get_bool(value_, &out) != TARKO_OK)
            return std::nullopt;
        return out != 0;
    }
    std::optional<std::int64_t> as_int() const {
        std::int64_t out = 0;
        if (tarko_value_get_int64(value_, &out) != TARKO_OK)
            return std::nullopt;
        return out;
    }
    std::optional<double> as_double() const {
        double out = 0;
        if (tarko_value_get_double(value_, &out) != TARKO_OK)
            return std::nullopt;
        return out;
    }
    std::optional<std::string_view> as_string() const {
        const char* text = nullptr;
        std::size_t length = 0;
        if (tarko_value_get_string(value_, &text, &length) != TARKO_OK)
            return std::nullopt;
        return std::string_view(text, length);
    }
    std::optional<std::span<const std::uint8_t>> as_bytes() const {
        const std::uint8_t* data = nullptr;
        std::size_t length = 0;
        if (tarko_value_get_bytes(value_, &data, &length) != TARKO_OK)
            return std::nullopt;
        return std::span<const std::uint8_t>(data, length);
    }

    std::size_t size() const {
        return kind() == TARKO_VALUE_TABLE ? tarko_value_table_count(value_)
                                           : tarko_value_array_length(value_);
    }
    // Array item `index` (empty when out of range).
    ValueView operator[](std::size_t index) const {
        return ValueView(tarko_value_array_get(value_, index));
    }
    // Table entry under a string key, or a byte key (empty when absent).
    ValueView at(const char* key) const { return ValueView(tarko_value_table_get(value_, key)); }
    ValueView at_byte(std::uint8_t key) const {
        return ValueView(tarko_value_table_get_byte(value_, key));
    }
    // Table entry `index` as (key, value).
    std::pair<ValueView, ValueView> entry(std::size_t index) const {
        const tarko_value* key = nullptr;
        const tarko_value* item = nullptr;
        tarko_value_table_entry(value_, index, &key, &item);
        return {ValueView(key), ValueView(item)};
    }

private:
    const tarko_value* value_ = nullptr;
};

// A value the caller owns: freed with the object unless handed over.
class Value {
public:
    Value() = default;
    explicit Value(tarko_value* owned) : value_(owned) {}
    Value(const Value& other) : value_(tarko_value_copy(other.value_)) {}
    Value(Value&& other) noexcept : value_(std::exchange(other.value_, nullptr)) {}
    Value& operator=(Value other) noexcept {
        std::swap(value_, other.value_);
        return *this;
    }
    ~Value() { tarko_value_free(value_); }

    static Value null() { return Value(tarko_value_make_null()); }
    static Value boolean(bool b) { return Value(tarko_value_make_bool(b ? 1 : 0)); }
    static Value byte(std::uint8_t n) { return Value(tarko_value_make_byte(n)); }
    static Value int32(std::int32_t n) { return Value(tarko_value_make_int32(n)); }
    static Value int64(std::int64_t n) { return Value(tarko_value_make_int64(n)); }
    static Value number(double x) { return Value(tarko_value_make_double(x)); }
    static Value string(const std::string& text) {
        return Value(tarko_value_make_string(text.c_str()));
    }
    static Value bytes(std::span<const std::uint8_t> data) {
        return Value(tarko_value_make_bytes(data.data(), data.size()));
    }
    static Value array() { return Value(tarko_value_make_array()); }
    static Value table() { return Value(tarko_value_make_table()); }
    static Value copy_of(ValueView view) { return Value(tarko_value_copy(view.get())); }

    ValueView view() const { return ValueView(value_); }
    const tarko_value* get() const { return value_; }
    explicit operator bool() const { return value_ != nullptr; }

    // Building: the item moves in (and is gone from `item` either way).
    int push(Value item) { return tarko_value_array_push(value_, item.release()); }
    int set(const std::string& key, Value item) {
        return tarko_value_table_set(value_, key.c_str(), item.release());
    }
    int set(std::uint8_t key, Value item) {
        return tarko_value_table_set_byte(value_, key, item.release());
    }

    tarko_value* release() { return std::exchange(value_, nullptr); }

private:
    tarko_value* value_ = nullptr;
};

// A taken event; what it points to lives as long as the object.
class Event {
public:
    Event() { event_.size = sizeof(event_); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    Event(Event&& other) noexcept : event_(other.event_) { other.forget(); }
    Event& operator=(Event&& other) noexcept {
        if (this != &other) {
            tarko_client_event_release(&event_);
            event_ = other.event_;
            other.forget();
        }
        return *this;
    }
    ~Event() { tarko_client_event_release(&event_); }

    int kind() const { return event_.kind; }
    std::int32_t actor() const { return event_.actor; }
    std::uint8_t code() const { return event_.code; }
    std::span<const std::uint8_t> data() const { return {event_.data, event_.length}; }
    std::string_view game_id() const { return event_.game_id ? event_.game_id : ""; }
    std::int32_t return_code() const { return event_.return_code; }
    std::string_view message() const { return event_.message ? event_.message : ""; }
    ValueView value() const { return ValueView(event_.value); }
    ValueView actor_properties() const { return ValueView(event_.actor_properties); }
    std::int32_t target_actor() const { return event_.target_actor; }
    std::int32_t master_client() const { return event_.master_client; }
    std::span<const std::int32_t> actors() const { return {event_.actors, event_.actor_count}; }
    std::uint8_t channel() const { return event_.channel; }
    bool reliable() const { return event_.reliable != 0; }
    // ACTOR_LEFT: the actor keeps its seat for now.
    bool inactive() const { return event_.inactive != 0; }
    // REJOINED: how many missed events the server dropped.
    std::int32_t missed_dropped() const { return event_.missed_dropped; }

    const tarko_client_event& raw() const { return event_; }
    tarko_client_event* out() { return &event_; }

private:
    void forget() {
        event_ = tarko_client_event{};
        event_.size = sizeof(event_);
    }

    tarko_client_event event_{};
};

class Client {
public:
    // Check ok() afterwards; error() says why not.
    explicit Client(const tarko_client_config& config)
        : client_(tarko_client_create(&config)),
          create_error_(client_ ? "" : tarko_client_last_error(nullptr)) {}
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    Client(Client&& other) noexcept
        : client_(std::exchange(other.client_, nullptr)), create_error_(other.create_error_) {}
    ~Client() { tarko_client_destroy(client_); }

    bool ok() const { return client_ != nullptr; }
    std::string_view error() const {
        return client_ ? std::string_view(tarko_client_last_error(client_))
                       : std::string_view(create_error_);
    }

    int connect() { return tarko_client_connect(client_); }
    int service() { return tarko_client_service(client_); }
    int disconnect() { return tarko_client_disconnect(client_); }
    int state() const { return tarko_client_state(client_); }
    int socket() const { return tarko_client_socket(client_); }

    // The next event, or nothing when none waits.
    std::optional<Event> poll() {
        Event event;
        if (tarko_client_poll(client_, event.out()) != 1)
            return std::nullopt;
        return event;
    }

    int join(const tarko_join_options& options) { return tarko_client_join(client_, &options); }
    int join_or_create(const std::string& game_id, std::uint8_t max_players = 0) {
        return tarko_client_join_or_create(client_, game_id.c_str(), max_players);
    }
    int join_random(const char* sql_filter = nullptr) {
        return tarko_client_join_random(client_, sql_filter);
    }
    int leave() { return tarko_client_leave(client_); }
    // Leaves for now: the actor keeps its seat for the room's player TTL.
    int leave_inactive() { return tarko_client_leave_inactive(client_); }
    // Back into the actor this user kept in `game_id`.
    int rejoin(const std::string& game_id) {
        return tarko_client_rejoin(client_, game_id.c_str());
    }

    int raise_event(std::uint8_t code, std::span<const std::uint8_t> data,
                    std::uint8_t receivers = TARKO_RECEIVERS_OTHERS, bool reliable = true) {
        return tarko_client_raise_event(client_, code, data.data(), data.size(), receivers,
                                        reliable ? 1 : 0);
    }
    int raise_event(const tarko_raise_options& options) {
        return tarko_client_raise_event_ex(client_, &options);
    }
    int set_room_properties(const Value& properties, const Value* expected = nullptr) {
        return tarko_client_set_room_properties(client_, properties.get(),
                                                expected ? expected->get() : nullptr);
    }
    int set_actor_properties(std::int32_t actor, const Value& properties,
                             const Value* expected = nullptr) {
        return tarko_client_set_actor_properties(client_, actor, properties.get(),
                                                 expected ? expected->get() : nullptr);
    }
    // Absent lists leave the groups alone; an empty list means every group.
    int change_groups(const std::optional<std::vector<std::uint8_t>>& remove,
                      const std::optional<std::vector<std::uint8_t>>& add) {
        static const std::uint8_t kNone = 0;
        const auto* r = remove ? (remove->empty() ? &kNone : remove->data()) : nullptr;
        const auto* a = add ? (add->empty() ? &kNone : add->data()) : nullptr;
        return tarko_client_change_groups(client_, r, remove ? remove->size() : 0, a,
                                          add ? add->size() : 0);
    }

    int join_lobby(const std::string& name, std::uint8_t type = 0) {
        return tarko_client_join_lobby(client_, name.c_str(), type);
    }
    int leave_lobby() { return tarko_client_leave_lobby(client_); }
    int list_games(const std::string& sql_filter) {
        return tarko_client_list_games(client_, sql_filter.c_str());
    }
    int lobby_statistics() { return tarko_client_lobby_statistics(client_); }

    std::string_view user_id() const { return tarko_client_user_id(client_); }
    std::string_view game_id() const { return tarko_client_game_id(client_); }
    std::int32_t actor_number() const { return tarko_client_actor_number(client_); }

    tarko_client* handle() { return client_; }

private:
    tarko_client* client_;
    std::string create_error_;
};

}  // namespace tarko

#endif  // TARKO_CLIENT_HPP
