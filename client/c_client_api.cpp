// The client half of the C interface (tarko/client.h): checks what the
// caller hands over, runs the road client, and turns its events into
// plain-data events that own their memory.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "client/c_value.hpp"
#include "client/client.hpp"
#include "tarko/client.h"

struct tarko_client {
    explicit tarko_client(tarko::client::ClientConfig config) : road(std::move(config)) {}

    tarko::client::Client road;
    std::string last_error;
};

namespace {

using tarko::client::Client;
using tarko::client::ClientConfig;
using tarko::client::ClientEvent;
using tarko::client::Outcome;
using tarko::client::StatusCode;

constexpr const char* kVersion = "1.1.0";

// The size of an event in 1.0, before inactive and missed_dropped: callers
// built then are still served, the fields they do not know left out.
constexpr std::size_t kEventSize10 =
    offsetof(tarko_client_event, internal_) + sizeof(tarko_client_event::internal_);

// Why this thread's last tarko_client_create returned NULL.
std::string& create_error() {
    thread_local std::string text;
    return text;
}

// What an event owns: the texts, actor list and bytes live in the client
// event, the values in their C form.
struct EventHolder {
    ClientEvent event;
    tarko::client::CValue value;
    tarko::client::CValue actor_properties;
};

template <class Struct, class Field>
bool covers(const Struct& s, Field Struct::*field) {
    const auto* base = reinterpret_cast<const char*>(&s);
    const auto* at = reinterpret_cast<const char*>(&(s.*field));
    return s.size >= static_cast<std::size_t>(at - base) + sizeof(Field);
}

int fail(tarko_client* client, int status, std::string text) {
    client->last_error = std::move(text);
    return status;
}

int report(tarko_client* client, const Outcome& outcome) {
    if (outcome.ok())
        return TARKO_OK;
    client->last_error = outcome.text;
    return static_cast<int>(outcome.code);
}

// Runs `body` with the client's error text cleared; out of memory becomes a
// status, as nothing may escape through the C interface.
template <class Body>
int guarded(tarko_client* client, Body body) noexcept {
    if (client == nullptr)
        return TARKO_ERROR_NULL;
    try {
        client->last_error.clear();
        return body();
    } catch (const std::bad_alloc&) {
        client->last_error = "out of memory";
        return TARKO_ERROR_MEMORY;
    } catch (const std::exception& e) {
        client->last_error = e.what();
        return TARKO_ERROR_SEND;
    }
}

std::string text_or_empty(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// The C config as the road client's, or why it cannot be one.
bool read_config(const tarko_client_config* c, ClientConfig& config, std::string& error) {
    if (c == nullptr) {
        error = "the config is NULL";
        return false;
    }
    if (!covers(*c, &tarko_client_config::encrypt)) {
        error = "config.size is " + std::to_string(c->size) +
                ": set it to sizeof(tarko_client_config) (tarko_client_config_init does)";
        return false;
    }
    if (c->name_server == nullptr) {
        error = "config.name_server is NULL";
        return false;
    }
    if (c->app_id == nullptr) {
        error = "config.app_id is NULL";
        return false;
    }
    if (c->protocol != 18 && c->protocol != 16) {
        error = "config.protocol is " + std::to_string(c->protocol) +
                ": it must be 18 (GpBinaryV18) or 16 (GpBinaryV16)";
        return false;
    }
    if (c->encrypt != 0 && c->encrypt != 1) {
        error = "config.encrypt must be 0 or 1";
        return false;
    }
    config.name_server = c->name_server;
    config.app_id = c->app_id;
    if (c->app_version != nullptr && c->app_version[0] != '\0')
        config.app_version = c->app_version;
    config.user_id = text_or_empty(c->user_id);
    config.protocol_minor = c->protocol == 18 ? 8 : 6;
    config.encrypt = c->encrypt == 1;
    if (covers(*c, &tarko_client_config::region))
        config.region = text_or_empty(c->region);
    if (covers(*c, &tarko_client_config::lobby_name))
        config.lobby_name = text_or_empty(c->lobby_name);
    if (covers(*c, &tarko_client_config::lobby_type))
        config.lobby_type = c->lobby_type;
    if (covers(*c, &tarko_client_config::timeout_ms) && c->timeout_ms != 0)
        config.timeout_ms = c->timeout_ms;
    if (covers(*c, &tarko_client_config::auth_data)) {
        config.auth_type = c->auth_type;
        config.auth_parameters = text_or_empty(c->auth_parameters);
        config.auth_data = text_or_empty(c->auth_data);
    }
    if (covers(*c, &tarko_client_config::rejoin_backoff_ms)) {
        if (c->auto_rejoin != 0 && c->auto_rejoin != 1) {
            error = "config.auto_rejoin must be 0 or 1";
            return false;
        }
        config.auto_rejoin = c->auto_rejoin == 1;
        if (c->rejoin_attempts != 0)
            config.rejoin_attempts = c->rejoin_attempts;
        if (c->rejoin_backoff_ms != 0)
            config.rejoin_backoff_ms = c->rejoin_backoff_ms;
    }
    if (auto problem = tarko::client::check_config(config)) {
        error = "config: " + *problem;
        return false;
    }
    return true;
}

// A table argument as a hashtable; null for NULL. False (with the error
// text) for a value that is not a table.
bool table_argument(tarko_client* client, const tarko_value* value, const char* name,
                    tarko::ser::HashtablePtr& out) {
    if (value == nullptr) {
        out = nullptr;
        return true;
    }
    if (value->kind != TARKO_VALUE_TABLE) {
        client->last_error = std::string(name) + " must be a table";
        return false;
    }
    out = tarko::client::to_hashtable(*value);
    return true;
}

bool known_join_mode(int mode) {
    return mode >= TARKO_JOIN_OR_CREATE && mode <= TARKO_JOIN_REJOIN_OR_JOIN;
}

void fill_event(tarko_client_event& out, EventHolder& holder) {
    const ClientEvent& e = holder.event;
    out.kind = static_cast<int>(e.kind);
    out.actor = e.actor;
    out.code = e.code;
    out.game_id = e.game_id.c_str();
    out.return_code = e.return_code;
    out.message = e.message.c_str();
    if (const auto* bytes = e.content.get_if<tarko::ser::Bytes>()) {
        out.data = bytes->data();
        out.length = bytes->size();
    }
    if (!e.content.is_null()) {
        holder.value = tarko::client::from_ser(e.content);
        holder.value->held_by_event = true;
        out.value = holder.value.get();
    }
    if (!e.actor_properties.is_null()) {
        holder.actor_properties = tarko::client::from_ser(e.actor_properties);
        holder.actor_properties->held_by_event = true;
        out.actor_properties = holder.actor_properties.get();
    }
    out.target_actor = e.target_actor;
    out.master_client = e.master_client;
    out.actors = e.actors.empty() ? nullptr : e.actors.data();
    out.actor_count = e.actors.size();
    out.channel = e.channel;
    out.reliable = e.reliable ? 1 : 0;
    out.inactive = e.inactive ? 1 : 0;
    out.missed_dropped = e.missed_dropped;
}

tarko::client::ClientState state_of(const tarko_client* client) {
    return client->road.state();
}

}  // namespace

extern "C" {

const char* tarko_client_version(void) {
    return kVersion;
}

void tarko_client_config_init(tarko_client_config* config) {
    if (config == nullptr)
        return;
    std::memset(config, 0, sizeof(*config));
    config->size = sizeof(*config);
    config->protocol = 18;
    config->timeout_ms = tarko::client::kDefaultTimeoutMs;
}

tarko_client* tarko_client_create(const tarko_client_config* config) {
    try {
        ClientConfig settings;
        std::string error;
        if (!read_config(config, settings, error)) {
            create_error() = std::move(error);
            return nullptr;
        }
        create_error().clear();
        return new tarko_client(std::move(settings));
    } catch (const std::bad_alloc&) {
        create_error() = "out of memory";
        return nullptr;
    }
}

void tarko_client_destroy(tarko_client* client) {
    delete client;
}

const char* tarko_client_last_error(const tarko_client* client) {
    return client == nullptr ? create_error().c_str() : client->last_error.c_str();
}

int tarko_client_state(const tarko_client* client) {
    return client == nullptr ? TARKO_ERROR_NULL : static_cast<int>(state_of(client));
}

int tarko_client_connect(tarko_client* client) {
    return guarded(client, [&]() -> int { return report(client, client->road.connect()); });
}

int tarko_client_service(tarko_client* client) {
    return guarded(client, [&]() -> int {
        client->road.service();
        return TARKO_OK;
    });
}

int tarko_client_socket(const tarko_client* client) {
    if (client == nullptr)
        return -1;
    auto* connection = const_cast<tarko_client*>(client)->road.connection();
    return connection != nullptr ? connection->fd() : -1;
}

int tarko_client_disconnect(tarko_client* client) {
    return guarded(client, [&]() -> int { return report(client, client->road.disconnect()); });
}

int tarko_client_poll(tarko_client* client, tarko_client_event* out) {
    if (client == nullptr)
        return TARKO_ERROR_NULL;
    if (out == nullptr) {
        client->last_error = "poll: the event is NULL";
        return TARKO_ERROR_NULL;
    }
    if (out->size < kEventSize10) {
        client->last_error = "event.size is " + std::to_string(out->size) +
                             ": set it to sizeof(tarko_client_event)";
        return TARKO_ERROR_ARGUMENT;
    }
    try {
        client->last_error.clear();
        if (!client->road.has_events())
            return 0;
        auto holder = std::make_unique<EventHolder>();
        holder->event = std::move(*client->road.poll());
        tarko_client_event filled{};
        filled.size = out->size;
        fill_event(filled, *holder);
        filled.internal_ = holder.release();
        // Only as much as the caller's struct holds.
        std::memcpy(out, &filled, std::min(out->size, sizeof(filled)));
        return 1;
    } catch (const std::bad_alloc&) {
        client->last_error = "out of memory";
        return TARKO_ERROR_MEMORY;
    }
}

void tarko_client_event_release(tarko_client_event* event) {
    if (event == nullptr)
        return;
    delete static_cast<EventHolder*>(event->internal_);
    const std::size_t size = event->size;
    std::memset(event, 0, std::min(size, sizeof(*event)));
    event->size = size;
}

const char* tarko_client_user_id(const tarko_client* client) {
    return client == nullptr ? "" : client->road.user_id().c_str();
}

const char* tarko_client_game_id(const tarko_client* client) {
    return client == nullptr ? "" : client->road.game_id().c_str();
}

int32_t tarko_client_actor_number(const tarko_client* client) {
    return client == nullptr ? 0 : client->road.actor_number();
}

void tarko_join_options_init(tarko_join_options* options) {
    if (options == nullptr)
        return;
    std::memset(options, 0, sizeof(*options));
    options->size = sizeof(*options);
    options->mode = TARKO_JOIN_OR_CREATE;
}

int tarko_client_join(tarko_client* client, const tarko_join_options* options) {
    return guarded(client, [&]() -> int {
        if (options == nullptr)
            return fail(client, TARKO_ERROR_NULL, "join: the options are NULL");
        if (!covers(*options, &tarko_join_options::player_ttl))
            return fail(client, TARKO_ERROR_ARGUMENT,
                        "join: options.size is " + std::to_string(options->size) +
                            ": set it to sizeof(tarko_join_options) (tarko_join_options_init does)");
        if (!known_join_mode(options->mode))
            return fail(client, TARKO_ERROR_ARGUMENT,
                        "join: no join mode " + std::to_string(options->mode));
        if (options->matchmaking > 2)
            return fail(client, TARKO_ERROR_ARGUMENT,
                        "join: matchmaking is 0, 1 or 2, not " +
                            std::to_string(options->matchmaking));
        tarko::client::JoinRequest request;
        request.mode = static_cast<tarko::client::JoinMode>(options->mode);
        request.game_id = text_or_empty(options->game_id);
        request.max_players = options->max_players;
        if (!table_argument(client, options->room_properties, "join: room_properties",
                            request.room_properties) ||
            !table_argument(client, options->actor_properties, "join: actor_properties",
                            request.actor_properties) ||
            !table_argument(client, options->expected_properties, "join: expected_properties",
                            request.expected_properties)) {
            return TARKO_ERROR_ARGUMENT;
        }
        request.sql_filter = text_or_empty(options->sql_filter);
        request.matchmaking = options->matchmaking;
        request.create_if_none = options->create_if_none != 0;
        if (options->empty_room_ttl != 0)
            request.empty_room_ttl = options->empty_room_ttl;
        if (options->player_ttl != 0)
            request.player_ttl = options->player_ttl;
        return report(client, client->road.join(std::move(request)));
    });
}

int tarko_client_join_or_create(tarko_client* client, const char* game_id, uint8_t max_players) {
    if (client != nullptr && game_id == nullptr)
        return fail(client, TARKO_ERROR_NULL, "join_or_create: the room id is NULL");
    tarko_join_options options;
    tarko_join_options_init(&options);
    options.game_id = game_id;
    options.max_players = max_players;
    return tarko_client_join(client, &options);
}

int tarko_client_join_random(tarko_client* client, const char* sql_filter) {
    tarko_join_options options;
    tarko_join_options_init(&options);
    options.mode = TARKO_JOIN_RANDOM;
    options.sql_filter = sql_filter;
    return tarko_client_join(client, &options);
}

int tarko_client_leave(tarko_client* client) {
    return guarded(client, [&]() -> int { return report(client, client->road.leave()); });
}

int tarko_client_leave_inactive(tarko_client* client) {
    return guarded(client, [&]() -> int { return report(client, client->road.leave(true)); });
}

int tarko_client_rejoin(tarko_client* client, const char* game_id) {
    return guarded(client, [&]() -> int {
        if (game_id == nullptr)
            return fail(client, TARKO_ERROR_NULL, "rejoin: the room id is NULL");
        return report(client, client->road.rejoin(game_id));
    });
}

void tarko_raise_options_init(tarko_raise_options* options) {
    if (options == nullptr)
        return;
    std::memset(options, 0, sizeof(*options));
    options->size = sizeof(*options);
    options->reliable = 1;
}

int tarko_client_raise_event_ex(tarko_client* client, const tarko_raise_options* options) {
    return guarded(client, [&]() -> int {
        if (options == nullptr)
            return fail(client, TARKO_ERROR_NULL, "raise_event: the options are NULL");
        if (!covers(*options, &tarko_raise_options::channel))
            return fail(client, TARKO_ERROR_ARGUMENT,
                        "raise_event: options.size is " + std::to_string(options->size) +
                            ": set it to sizeof(tarko_raise_options) (tarko_raise_options_init "
                            "does)");
        if (options->data == nullptr && options->length != 0)
            return fail(client, TARKO_ERROR_NULL, "raise_event: data is NULL but length is not 0");
        if (options->data != nullptr && options->content != nullptr)
            return fail(client, TARKO_ERROR_ARGUMENT,
                        "raise_event: give the content as data or as a value, not both");
        if (options->target_actors == nullptr && options->target_count != 0)
            return fail(client, TARKO_ERROR_NULL,
                        "raise_event: target_actors is NULL but target_count is not 0");
        tarko::client::RaiseRequest request;
        request.code = options->code;
        if (options->content != nullptr)
            request.content = tarko::client::to_ser(*options->content);
        else if (options->data != nullptr)
            request.content = tarko::ser::Value(
                tarko::ser::Bytes(options->data, options->data + options->length));
        request.receivers = options->receivers;
        if (options->target_actors != nullptr)
            request.target_actors = std::vector<std::int32_t>(
                options->target_actors, options->target_actors + options->target_count);
        request.interest_group = options->interest_group;
        request.cache = options->cache;
        request.reliable = options->reliable != 0;
        request.channel = options->channel;
        return report(client, client->road.raise_event(request));
    });
}

int tarko_client_raise_event(tarko_client* client, uint8_t code, const uint8_t* data, size_t length,
                             uint8_t receivers, int reliable) {
    tarko_raise_options options;
    tarko_raise_options_init(&options);
    options.code = code;
    options.data = data;
    options.length = length;
    options.receivers = receivers;
    options.reliable = reliable;
    // Content without bytes: an empty byte array, so that the receivers see
    // data of length 0 rather than no content.
    static const uint8_t kNothing = 0;
    if (data == nullptr && length == 0)
        options.data = &kNothing;
    return tarko_client_raise_event_ex(client, &options);
}

static int set_properties(tarko_client* client, int32_t actor, const tarko_value* properties,
                          const tarko_value* expected) {
    return guarded(client, [&]() -> int {
        if (properties == nullptr)
            return fail(client, TARKO_ERROR_NULL, "set_properties: the properties are NULL");
        tarko::ser::HashtablePtr changes;
        tarko::ser::HashtablePtr expected_values;
        if (!table_argument(client, properties, "set_properties: properties", changes) ||
            !table_argument(client, expected, "set_properties: expected", expected_values)) {
            return TARKO_ERROR_ARGUMENT;
        }
        return report(client, client->road.set_properties(actor, std::move(changes),
                                                          std::move(expected_values)));
    });
}

int tarko_client_set_room_properties(tarko_client* client, const tarko_value* properties,
                                     const tarko_value* expected) {
    return set_properties(client, 0, properties, expected);
}

int tarko_client_set_actor_properties(tarko_client* client, int32_t actor,
                                      const tarko_value* properties, const tarko_value* expected) {
    if (client != nullptr && actor <= 0)
        return fail(client, TARKO_ERROR_ARGUMENT,
                    "set_actor_properties: actor numbers start at 1, not " + std::to_string(actor));
    return set_properties(client, actor, properties, expected);
}

int tarko_client_change_groups(tarko_client* client, const uint8_t* remove, size_t remove_count,
                               const uint8_t* add, size_t add_count) {
    return guarded(client, [&]() -> int {
        std::optional<std::vector<std::uint8_t>> removed;
        std::optional<std::vector<std::uint8_t>> added;
        if (remove != nullptr)
            removed.emplace(remove, remove + remove_count);
        else if (remove_count != 0)
            return fail(client, TARKO_ERROR_NULL, "change_groups: remove is NULL but its count is not 0");
        if (add != nullptr)
            added.emplace(add, add + add_count);
        else if (add_count != 0)
            return fail(client, TARKO_ERROR_NULL, "change_groups: add is NULL but its count is not 0");
        return report(client, client->road.change_groups(std::move(removed), std::move(added)));
    });
}

int tarko_client_join_lobby(tarko_client* client, const char* name, uint8_t type) {
    return guarded(client, [&]() -> int {
        return report(client, client->road.join_lobby({text_or_empty(name), type}));
    });
}

int tarko_client_leave_lobby(tarko_client* client) {
    return guarded(client, [&]() -> int { return report(client, client->road.leave_lobby()); });
}

int tarko_client_list_games(tarko_client* client, const char* sql_filter) {
    return guarded(client, [&]() -> int {
        if (sql_filter == nullptr)
            return fail(client, TARKO_ERROR_NULL, "list_games: the filter is NULL");
        return report(client, client->road.list_games(sql_filter));
    });
}

int tarko_client_lobby_statistics(tarko_client* client) {
    return guarded(client, [&]() -> int { return report(client, client->road.lobby_statistics()); });
}

}  // extern "C"
