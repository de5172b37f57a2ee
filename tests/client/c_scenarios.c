/* The C interface, used from C. See c_scenarios.h. */
#define _POSIX_C_SOURCE 200809L

#include "c_scenarios.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "tarko/client.h"

/* Upper bound for anything a server on this machine should answer. */
#define PATIENCE_MS 10000
#define MAX_PLAYERS 4

static char failure[4096];
/* The last event a wait did not expect, for the failure text. */
static char unexpected[1024];

static const char* failed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(failure, sizeof failure, format, args);
    va_end(args);
    if (unexpected[0] != '\0') {
        size_t used = strlen(failure);
        snprintf(failure + used, sizeof failure - used, " (last unexpected event: %s)", unexpected);
    }
    return failure;
}

#define CHECK(condition, ...)                  \
    do {                                       \
        if (!(condition)) {                    \
            const char* check_text_ = failed(__VA_ARGS__); \
            cleanup();                         \
            return check_text_;                \
        }                                      \
    } while (0)

static long long now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* ---- players ------------------------------------------------------------ */

static tarko_client* players[MAX_PLAYERS];
static int player_count;

static void cleanup(void) {
    for (int i = 0; i < player_count; ++i) {
        tarko_client_destroy(players[i]);
        players[i] = NULL;
    }
    player_count = 0;
}

typedef struct player_setup {
    const char* user_id;
    int protocol;
    int encrypt;
    const char* lobby_name;
    uint8_t lobby_type;
    uint32_t timeout_ms;
} player_setup;

static tarko_client* add_player(const char* name_server, player_setup setup) {
    tarko_client_config config;
    tarko_client_config_init(&config);
    config.name_server = name_server;
    config.app_id = "demo";
    config.user_id = setup.user_id;
    config.protocol = setup.protocol != 0 ? setup.protocol : 18;
    config.encrypt = setup.encrypt;
    config.lobby_name = setup.lobby_name;
    config.lobby_type = setup.lobby_type;
    config.timeout_ms = setup.timeout_ms;
    tarko_client* client = tarko_client_create(&config);
    if (client != NULL && player_count < MAX_PLAYERS)
        players[player_count++] = client;
    return client;
}

static void describe(const tarko_client_event* event) {
    snprintf(unexpected, sizeof unexpected, "kind %d, code %u, return code %d, message '%s'",
             event->kind, (unsigned)event->code, (int)event->return_code, event->message);
}

/* Services every player and takes the events of `who` until one of `kind`
 * arrives (left in `out` for the caller to release) or `limit_ms` passes;
 * the other events of `who` are released on the way. */
static int await_event(tarko_client* who, int kind, tarko_client_event* out, int limit_ms) {
    const long long deadline = now_ms() + limit_ms;
    out->size = sizeof *out;
    while (now_ms() < deadline) {
        for (int i = 0; i < player_count; ++i)
            tarko_client_service(players[i]);
        while (tarko_client_poll(who, out) == 1) {
            if (out->kind == kind)
                return 1;
            describe(out);
            tarko_client_event_release(out);
        }
        poll(NULL, 0, 2);
    }
    return 0;
}

/* Connects every player so far and waits until each is authenticated. */
static const char* connect_all(void) {
    tarko_client_event event;
    for (int i = 0; i < player_count; ++i) {
        if (tarko_client_connect(players[i]) != TARKO_OK)
            return failed("connect: %s", tarko_client_last_error(players[i]));
    }
    for (int i = 0; i < player_count; ++i) {
        if (!await_event(players[i], TARKO_EVENT_CONNECTED, &event, PATIENCE_MS))
            return failed("player %d never got CONNECTED", i);
        if (event.message[0] == '\0')
            return failed("CONNECTED carries no user id");
        tarko_client_event_release(&event);
    }
    return NULL;
}

/* `who` joins `room` (opened when missing); its actor number, or 0. */
static int32_t enter_room(tarko_client* who, const char* room) {
    tarko_client_event event;
    if (tarko_client_join_or_create(who, room, 4) != TARKO_OK)
        return 0;
    if (!await_event(who, TARKO_EVENT_JOINED, &event, PATIENCE_MS))
        return 0;
    const int32_t actor = event.actor;
    tarko_client_event_release(&event);
    return actor;
}

/* ---- values --------------------------------------------------------------- */

const char* c_values_round_trip(void) {
    tarko_value* table = tarko_value_make_table();
    tarko_value* list = tarko_value_make_array();
    static const uint8_t blob[] = {0, 1, 0, 255};
    CHECK(tarko_value_array_push(list, tarko_value_make_int32(-7)) == TARKO_OK, "push int");
    CHECK(tarko_value_array_push(list, tarko_value_make_string("two")) == TARKO_OK, "push text");
    CHECK(tarko_value_array_push(list, tarko_value_make_bytes(blob, sizeof blob)) == TARKO_OK,
          "push bytes");
    CHECK(tarko_value_table_set(table, "list", list) == TARKO_OK, "set list");
    CHECK(tarko_value_table_set(table, "ratio", tarko_value_make_double(0.25)) == TARKO_OK,
          "set double");
    CHECK(tarko_value_table_set_byte(table, 255, tarko_value_make_byte(8)) == TARKO_OK, "set byte");
    /* Setting a key again replaces its value. */
    CHECK(tarko_value_table_set(table, "open", tarko_value_make_bool(0)) == TARKO_OK, "set bool");
    CHECK(tarko_value_table_set(table, "open", tarko_value_make_bool(1)) == TARKO_OK, "reset");
    CHECK(tarko_value_table_count(table) == 4, "4 entries, not %zu", tarko_value_table_count(table));

    tarko_value* copy = tarko_value_copy(table);
    tarko_value_free(table);

    int flag = 0;
    CHECK(tarko_value_get_bool(tarko_value_table_get(copy, "open"), &flag) == TARKO_OK && flag == 1,
          "open is true");
    int64_t number = 0;
    CHECK(tarko_value_get_int64(tarko_value_table_get_byte(copy, 255), &number) == TARKO_OK &&
              number == 8,
          "255 is 8");
    double ratio = 0;
    CHECK(tarko_value_get_double(tarko_value_table_get(copy, "ratio"), &ratio) == TARKO_OK &&
              ratio == 0.25,
          "ratio is 0.25");
    const tarko_value* items = tarko_value_table_get(copy, "list");
    CHECK(tarko_value_kind(items) == TARKO_VALUE_ARRAY && tarko_value_array_length(items) == 3,
          "the list has 3 items");
    const char* text = NULL;
    size_t length = 0;
    CHECK(tarko_value_get_string(tarko_value_array_get(items, 1), &text, &length) == TARKO_OK &&
              length == 3 && strcmp(text, "two") == 0,
          "item 1 is 'two'");
    const uint8_t* bytes = NULL;
    CHECK(tarko_value_get_bytes(tarko_value_array_get(items, 2), &bytes, &length) == TARKO_OK &&
              length == sizeof blob && memcmp(bytes, blob, length) == 0,
          "item 2 is the blob, zeros included");
    CHECK(tarko_value_array_get(items, 3) == NULL, "no item 3");

    /* Iteration visits every entry once. */
    int seen = 0;
    for (size_t i = 0; i < tarko_value_table_count(copy); ++i) {
        const tarko_value* key = NULL;
        const tarko_value* item = NULL;
        CHECK(tarko_value_table_entry(copy, i, &key, &item) == TARKO_OK, "entry %zu", i);
        seen += tarko_value_kind(key) == TARKO_VALUE_STRING || tarko_value_kind(key) == TARKO_VALUE_BYTE;
    }
    CHECK(seen == 4, "iteration saw %d keys", seen);
    tarko_value_free(copy);
    return NULL;
}

/* ---- misuse --------------------------------------------------------------- */

typedef struct fixture {
    tarko_client* idle;      /* created, never connected */
    tarko_client* in_room;   /* in a room */
    const char* name_server; /* a server that answers */
} fixture;

/* Where a row's text is read: the create error, a client's last error, or
 * nowhere (a NULL handle has no text; rows with their own client check it
 * themselves; values answer with their status alone). */
enum text_source { FROM_CREATE, FROM_IDLE, FROM_ROOM, CHECKED_BY_ROW };

typedef struct misuse {
    const char* name;
    int (*call)(fixture*);
    int expected;
    enum text_source text;
} misuse;

static tarko_client_config valid_config(void) {
    tarko_client_config config;
    tarko_client_config_init(&config);
    config.name_server = "127.0.0.1:5058";
    config.app_id = "demo";
    return config;
}

/* A create that must fail: its status is TARKO_ERROR_ARGUMENT when it did. */
static int create_fails(tarko_client_config config) {
    tarko_client* client = tarko_client_create(&config);
    if (client != NULL) {
        tarko_client_destroy(client);
        return TARKO_OK;
    }
    return tarko_client_last_error(NULL)[0] != '\0' ? TARKO_ERROR_ARGUMENT : TARKO_OK;
}

static int create_null(fixture* f) {
    (void)f;
    return tarko_client_create(NULL) == NULL && tarko_client_last_error(NULL)[0] != '\0'
               ? TARKO_ERROR_ARGUMENT
               : TARKO_OK;
}
static int create_size_zero(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.size = 0;
    return create_fails(c);
}
static int create_no_name_server(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.name_server = NULL;
    return create_fails(c);
}
static int create_no_port(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.name_server = "localhost";
    return create_fails(c);
}
static int create_port_out_of_range(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.name_server = "127.0.0.1:70000";
    return create_fails(c);
}
static int create_unbracketed_v6(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.name_server = "::1:5058";
    return create_fails(c);
}
static int create_empty_app(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.app_id = "";
    return create_fails(c);
}
static int create_protocol_17(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.protocol = 17;
    return create_fails(c);
}
static int create_encrypt_2(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.encrypt = 2;
    return create_fails(c);
}
static int create_lobby_type_1(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.lobby_type = 1;
    return create_fails(c);
}

static int create_auto_rejoin_2(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.auto_rejoin = 2;
    return create_fails(c);
}
static int create_rejoin_attempts_101(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.auto_rejoin = 1;
    c.rejoin_attempts = 101;
    return create_fails(c);
}
static int rejoin_when_idle(fixture* f) {
    return tarko_client_rejoin(f->idle, "room");
}
static int rejoin_null_room(fixture* f) {
    return tarko_client_rejoin(f->idle, NULL);
}
static int rejoin_empty_room(fixture* f) {
    return tarko_client_rejoin(f->idle, "");
}
static int join_mode_6(fixture* f) {
    tarko_join_options o;
    tarko_join_options_init(&o);
    o.mode = 6;
    o.game_id = "room";
    return tarko_client_join(f->idle, &o);
}
static int leave_inactive_when_idle(fixture* f) {
    return tarko_client_leave_inactive(f->idle);
}
static int rejoin_when_in_room(fixture* f) {
    return tarko_client_rejoin(f->in_room, "room");
}

static int connect_null(fixture* f) {
    (void)f;
    return tarko_client_connect(NULL);
}
static int service_null(fixture* f) {
    (void)f;
    return tarko_client_service(NULL);
}
static int poll_null_client(fixture* f) {
    (void)f;
    tarko_client_event event;
    event.size = sizeof event;
    return tarko_client_poll(NULL, &event);
}
static int poll_null_event(fixture* f) {
    return tarko_client_poll(f->idle, NULL);
}
static int poll_small_event(fixture* f) {
    tarko_client_event event;
    event.size = 4;
    return tarko_client_poll(f->idle, &event);
}
static int join_when_idle(fixture* f) {
    return tarko_client_join_or_create(f->idle, "room", 2);
}
static int join_random_when_idle(fixture* f) {
    return tarko_client_join_random(f->idle, NULL);
}
static int join_null_room(fixture* f) {
    return tarko_client_join_or_create(f->idle, NULL, 2);
}
static int join_null_options(fixture* f) {
    return tarko_client_join(f->idle, NULL);
}
static int leave_when_idle(fixture* f) {
    return tarko_client_leave(f->idle);
}
static int raise_when_idle(fixture* f) {
    static const uint8_t byte = 1;
    return tarko_client_raise_event(f->idle, 1, &byte, 1, TARKO_RECEIVERS_OTHERS, 1);
}
static int disconnect_when_idle(fixture* f) {
    return tarko_client_disconnect(f->idle);
}
static int lobby_when_idle(fixture* f) {
    return tarko_client_join_lobby(f->idle, "", 0);
}
static int properties_null(fixture* f) {
    return tarko_client_set_room_properties(f->idle, NULL, NULL);
}
static int unknown_host(fixture* f) {
    (void)f;
    tarko_client_config c = valid_config();
    c.name_server = "no-such-host.invalid:5058";
    tarko_client* client = tarko_client_create(&c);
    if (client == NULL)
        return TARKO_OK;
    int status = tarko_client_connect(client);
    int idle = tarko_client_state(client) == TARKO_STATE_IDLE;
    int described = tarko_client_last_error(client)[0] != '\0';
    tarko_client_destroy(client);
    return idle && described ? status : TARKO_OK;
}
static int connect_twice(fixture* f) {
    tarko_client_config c = valid_config();
    c.name_server = f->name_server;
    tarko_client* client = tarko_client_create(&c);
    if (client == NULL)
        return TARKO_OK;
    tarko_client_connect(client);
    int status = tarko_client_connect(client);
    int described = tarko_client_last_error(client)[0] != '\0';
    /* Still on the way: joins wait for CONNECTED. */
    int join = tarko_client_join_or_create(client, "early", 2);
    tarko_client_destroy(client);
    return join == TARKO_ERROR_STATE && described ? status : TARKO_OK;
}

static int raise_reserved_code(fixture* f) {
    return tarko_client_raise_event(f->in_room, 221, NULL, 0, TARKO_RECEIVERS_ALL, 1);
}
static int raise_unknown_receivers(fixture* f) {
    return tarko_client_raise_event(f->in_room, 1, NULL, 0, 3, 1);
}
static int raise_null_data(fixture* f) {
    return tarko_client_raise_event(f->in_room, 1, NULL, 5, TARKO_RECEIVERS_ALL, 1);
}
static int raise_unknown_cache(fixture* f) {
    tarko_raise_options o;
    tarko_raise_options_init(&o);
    o.cache = 8;
    return tarko_client_raise_event_ex(f->in_room, &o);
}
static int raise_channel_2(fixture* f) {
    tarko_raise_options o;
    tarko_raise_options_init(&o);
    o.channel = 2;
    return tarko_client_raise_event_ex(f->in_room, &o);
}
static int raise_old_size(fixture* f) {
    tarko_raise_options o;
    tarko_raise_options_init(&o);
    o.size = 8;
    return tarko_client_raise_event_ex(f->in_room, &o);
}
static int raise_too_large(fixture* f) {
    size_t length = 600000;
    uint8_t* data = calloc(length, 1);
    int status = tarko_client_raise_event(f->in_room, 1, data, length, TARKO_RECEIVERS_ALL, 1);
    free(data);
    return status;
}
static int properties_not_a_table(fixture* f) {
    tarko_value* text = tarko_value_make_string("level");
    int status = tarko_client_set_room_properties(f->in_room, text, NULL);
    tarko_value_free(text);
    return status;
}
static int actor_properties_of_actor_0(fixture* f) {
    tarko_value* table = tarko_value_make_table();
    int status = tarko_client_set_actor_properties(f->in_room, 0, table, NULL);
    tarko_value_free(table);
    return status;
}
static int join_when_in_room(fixture* f) {
    return tarko_client_join_or_create(f->in_room, "another", 2);
}
static int game_list_when_in_room(fixture* f) {
    return tarko_client_list_games(f->in_room, "C0 = 1");
}
static int groups_null_with_count(fixture* f) {
    return tarko_client_change_groups(f->in_room, NULL, 3, NULL, 0);
}

static int value_into_itself(fixture* f) {
    (void)f;
    tarko_value* list = tarko_value_make_array();
    tarko_value* inner = tarko_value_make_array();
    tarko_value_array_push(list, inner);
    /* The outer list into the list it holds: a cycle. */
    int status = tarko_value_array_push(inner, list);
    tarko_value_free(list);
    return status;
}
static int value_held_twice(fixture* f) {
    (void)f;
    tarko_value* a = tarko_value_make_table();
    tarko_value* b = tarko_value_make_table();
    tarko_value* item = tarko_value_make_int32(1);
    tarko_value_table_set(a, "x", item);
    int status = tarko_value_table_set(b, "x", item);
    tarko_value_free(item); /* held by a: ignored */
    tarko_value_free(a);
    tarko_value_free(b);
    return status;
}
static int value_too_deep(fixture* f) {
    (void)f;
    tarko_value* top = tarko_value_make_array();
    tarko_value* inner = top;
    int status = TARKO_OK;
    for (int depth = 1; depth <= 40 && status == TARKO_OK; ++depth) {
        tarko_value* next = tarko_value_make_array();
        status = tarko_value_array_push(inner, next);
        inner = next;
    }
    tarko_value_free(top);
    return status;
}
static int value_set_on_array(fixture* f) {
    (void)f;
    tarko_value* list = tarko_value_make_array();
    int status = tarko_value_table_set(list, "x", tarko_value_make_null());
    tarko_value_free(list);
    return status;
}
static int value_wrong_kind(fixture* f) {
    (void)f;
    tarko_value* text = tarko_value_make_string("7");
    int64_t number = 0;
    int status = tarko_value_get_int64(text, &number);
    tarko_value_free(text);
    return status;
}

static const misuse misuses[] = {
    {"create with NULL", create_null, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create with size 0", create_size_zero, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create without a name server", create_no_name_server, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create with a name server without port", create_no_port, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create with port 70000", create_port_out_of_range, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create with an IPv6 address without brackets", create_unbracketed_v6, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create with an empty app id", create_empty_app, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create with protocol 17", create_protocol_17, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create with encrypt 2", create_encrypt_2, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create with lobby type 1", create_lobby_type_1, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create with auto_rejoin 2", create_auto_rejoin_2, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"create with 101 rejoin attempts", create_rejoin_attempts_101, TARKO_ERROR_ARGUMENT, FROM_CREATE},
    {"rejoin before connecting", rejoin_when_idle, TARKO_ERROR_STATE, FROM_IDLE},
    {"rejoin a NULL room", rejoin_null_room, TARKO_ERROR_NULL, FROM_IDLE},
    {"rejoin an empty room id", rejoin_empty_room, TARKO_ERROR_ARGUMENT, FROM_IDLE},
    {"join in mode 6", join_mode_6, TARKO_ERROR_ARGUMENT, FROM_IDLE},
    {"leave for now before connecting", leave_inactive_when_idle, TARKO_ERROR_STATE, FROM_IDLE},
    {"rejoin while in a room", rejoin_when_in_room, TARKO_ERROR_STATE, FROM_ROOM},
    {"connect NULL", connect_null, TARKO_ERROR_NULL, CHECKED_BY_ROW},
    {"service NULL", service_null, TARKO_ERROR_NULL, CHECKED_BY_ROW},
    {"poll NULL client", poll_null_client, TARKO_ERROR_NULL, CHECKED_BY_ROW},
    {"poll into NULL", poll_null_event, TARKO_ERROR_NULL, FROM_IDLE},
    {"poll into a too small event", poll_small_event, TARKO_ERROR_ARGUMENT, FROM_IDLE},
    {"join before connecting", join_when_idle, TARKO_ERROR_STATE, FROM_IDLE},
    {"join random before connecting", join_random_when_idle, TARKO_ERROR_STATE, FROM_IDLE},
    {"join a NULL room", join_null_room, TARKO_ERROR_NULL, FROM_IDLE},
    {"join with NULL options", join_null_options, TARKO_ERROR_NULL, FROM_IDLE},
    {"leave before connecting", leave_when_idle, TARKO_ERROR_STATE, FROM_IDLE},
    {"raise before connecting", raise_when_idle, TARKO_ERROR_STATE, FROM_IDLE},
    {"disconnect before connecting", disconnect_when_idle, TARKO_ERROR_STATE, FROM_IDLE},
    {"join a lobby before connecting", lobby_when_idle, TARKO_ERROR_STATE, FROM_IDLE},
    {"set NULL properties", properties_null, TARKO_ERROR_NULL, FROM_IDLE},
    {"connect to an unknown host", unknown_host, TARKO_ERROR_ADDRESS, CHECKED_BY_ROW},
    {"connect twice, join before CONNECTED", connect_twice, TARKO_ERROR_STATE, CHECKED_BY_ROW},
    {"raise a server's event code", raise_reserved_code, TARKO_ERROR_ARGUMENT, FROM_ROOM},
    {"raise to receiver group 3", raise_unknown_receivers, TARKO_ERROR_ARGUMENT, FROM_ROOM},
    {"raise NULL data of length 5", raise_null_data, TARKO_ERROR_NULL, FROM_ROOM},
    {"raise with cache option 8", raise_unknown_cache, TARKO_ERROR_ARGUMENT, FROM_ROOM},
    {"raise on channel 2", raise_channel_2, TARKO_ERROR_ARGUMENT, FROM_ROOM},
    {"raise with options of size 8", raise_old_size, TARKO_ERROR_ARGUMENT, FROM_ROOM},
    {"raise 600000 bytes", raise_too_large, TARKO_ERROR_SEND, FROM_ROOM},
    {"set properties that are no table", properties_not_a_table, TARKO_ERROR_ARGUMENT, FROM_ROOM},
    {"set properties of actor 0", actor_properties_of_actor_0, TARKO_ERROR_ARGUMENT, FROM_ROOM},
    {"join while in a room", join_when_in_room, TARKO_ERROR_STATE, FROM_ROOM},
    {"list games while in a room", game_list_when_in_room, TARKO_ERROR_STATE, FROM_ROOM},
    {"change groups with NULL and a count", groups_null_with_count, TARKO_ERROR_NULL, FROM_ROOM},
    {"put a list into itself", value_into_itself, TARKO_ERROR_ARGUMENT, CHECKED_BY_ROW},
    {"put one value into two tables", value_held_twice, TARKO_ERROR_ARGUMENT, CHECKED_BY_ROW},
    {"nest arrays 40 deep", value_too_deep, TARKO_ERROR_ARGUMENT, CHECKED_BY_ROW},
    {"set a key on an array", value_set_on_array, TARKO_ERROR_ARGUMENT, CHECKED_BY_ROW},
    {"read a string as a number", value_wrong_kind, TARKO_ERROR_ARGUMENT, CHECKED_BY_ROW},
};

static const char* text_after(const misuse* row, const fixture* f) {
    switch (row->text) {
        case FROM_CREATE:
            return tarko_client_last_error(NULL);
        case FROM_IDLE:
            return tarko_client_last_error(f->idle);
        case FROM_ROOM:
            return tarko_client_last_error(f->in_room);
        case CHECKED_BY_ROW:
            break;
    }
    return "(checked by the row)";
}

const char* c_misuse_table(const char* name_server) {
    fixture f;
    f.name_server = name_server;
    player_setup plain = {"misuse", 18, 0, NULL, 0, 0};
    f.idle = add_player(name_server, plain);
    tarko_client* roomer = add_player(name_server, plain);
    CHECK(f.idle != NULL && roomer != NULL, "create: %s", tarko_client_last_error(NULL));
    CHECK(tarko_client_connect(roomer) == TARKO_OK, "connect: %s", tarko_client_last_error(roomer));
    tarko_client_event event;
    CHECK(await_event(roomer, TARKO_EVENT_CONNECTED, &event, PATIENCE_MS), "CONNECTED");
    tarko_client_event_release(&event);
    CHECK(enter_room(roomer, "misuse-room") != 0, "the room player never entered");
    f.in_room = roomer;

    char* report = failure;
    size_t used = 0;
    int bad = 0;
    for (size_t i = 0; i < sizeof misuses / sizeof misuses[0]; ++i) {
        const misuse* row = &misuses[i];
        const int status = row->call(&f);
        const char* text = text_after(row, &f);
        if (status != row->expected || text[0] == '\0') {
            used += (size_t)snprintf(report + used, sizeof failure - used,
                                     "%s: status %d (expected %d), text '%s'; ", row->name, status,
                                     row->expected, text);
            ++bad;
        }
        if (used >= sizeof failure - 1)
            break;
    }
    /* The room player is still well after all this. */
    int still_in_room = tarko_client_state(roomer) == TARKO_STATE_IN_ROOM;
    cleanup();
    if (bad > 0)
        return failure;
    if (!still_in_room)
        return failed("the room player left its room after the misuse");
    return NULL;
}

/* ---- servers that cannot be reached -------------------------------------------- */

/* A UDP socket on a loopback port: it receives and never answers. */
static int silent_socket(uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (struct sockaddr*)&address, sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, (struct sockaddr*)&address, &length);
    *port = ntohs(address.sin_port);
    return fd;
}

const char* c_unreachable_servers(void) {
    uint16_t silent_port = 0;
    uint16_t closed_port = 0;
    const int silent = silent_socket(&silent_port);
    close(silent_socket(&closed_port));
    char silent_address[32];
    char closed_address[32];
    snprintf(silent_address, sizeof silent_address, "127.0.0.1:%u", silent_port);
    snprintf(closed_address, sizeof closed_address, "127.0.0.1:%u", closed_port);
    struct {
        const char* name;
        const char* address;
        int reason;
    } rows[] = {
        {"a server that never answers", silent_address, TARKO_REASON_TIMEOUT},
        {"a closed port", closed_address, TARKO_REASON_REFUSED},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        player_setup setup = {NULL, 18, 0, NULL, 0, 500};
        tarko_client* client = add_player(rows[i].address, setup);
        if (client == NULL || tarko_client_connect(client) != TARKO_OK) {
            close(silent);
            CHECK(0, "%s: connect failed at once", rows[i].name);
        }
        const long long start = now_ms();
        tarko_client_event event;
        const int ended = await_event(client, TARKO_EVENT_DISCONNECTED, &event, PATIENCE_MS);
        const long long took = now_ms() - start;
        if (!ended) {
            close(silent);
            CHECK(0, "%s: no DISCONNECTED", rows[i].name);
        }
        const int reason = event.code;
        const int described = event.message[0] != '\0';
        tarko_client_event_release(&event);
        if (reason != rows[i].reason || !described || tarko_client_state(client) != TARKO_STATE_IDLE) {
            close(silent);
            CHECK(0, "%s: reason %d (expected %d) after %lld ms", rows[i].name, reason,
                  rows[i].reason, took);
        }
        cleanup();
    }
    close(silent);
    return NULL;
}

/* ---- two players ---------------------------------------------------------- */

static int same_bytes(const tarko_client_event* event, const uint8_t* data, size_t length) {
    return event->length == length && (length == 0 || memcmp(event->data, data, length) == 0);
}

const char* c_two_players_exchange_events(const char* name_server) {
    player_setup alice_setup = {"alice", 18, 0, NULL, 0, 0};
    player_setup bob_setup = {"bob", 18, 0, NULL, 0, 0};
    tarko_client* alice = add_player(name_server, alice_setup);
    tarko_client* bob = add_player(name_server, bob_setup);
    CHECK(alice && bob, "create: %s", tarko_client_last_error(NULL));
    const char* why = connect_all();
    CHECK(why == NULL, "%s", why);
    CHECK(strcmp(tarko_client_user_id(alice), "alice") == 0, "alice is '%s'",
          tarko_client_user_id(alice));

    const int32_t a = enter_room(alice, "exchange");
    const int32_t b = enter_room(bob, "exchange");
    CHECK(a != 0 && b != 0 && a != b, "actors %d and %d", a, b);
    CHECK(strcmp(tarko_client_game_id(bob), "exchange") == 0, "bob is in '%s'",
          tarko_client_game_id(bob));
    tarko_client_event event;
    CHECK(await_event(alice, TARKO_EVENT_ACTOR_JOINED, &event, PATIENCE_MS) && event.actor == b &&
              event.actor_count == 2,
          "alice sees bob join");
    tarko_client_event_release(&event);

    /* Reliable, with every byte value, zeros too; then one that must travel
     * in fragments. */
    uint8_t small[256];
    for (int i = 0; i < 256; ++i)
        small[i] = (uint8_t)i;
    static uint8_t large[5000];
    for (size_t i = 0; i < sizeof large; ++i)
        large[i] = (uint8_t)(i * 7 + 3);
    struct {
        const uint8_t* data;
        size_t length;
    } contents[] = {{small, sizeof small}, {large, sizeof large}, {NULL, 0}};
    for (size_t i = 0; i < sizeof contents / sizeof contents[0]; ++i) {
        CHECK(tarko_client_raise_event(alice, (uint8_t)(10 + i), contents[i].data,
                                       contents[i].length, TARKO_RECEIVERS_OTHERS,
                                       1) == TARKO_OK,
              "raise %zu: %s", i, tarko_client_last_error(alice));
        CHECK(await_event(bob, TARKO_EVENT_CUSTOM, &event, PATIENCE_MS), "bob gets event %zu", i);
        const int right = event.code == 10 + i && event.actor == a && event.reliable == 1 &&
                          same_bytes(&event, contents[i].data, contents[i].length) &&
                          tarko_value_kind(event.value) == TARKO_VALUE_BYTES;
        tarko_client_event_release(&event);
        CHECK(right, "event %zu arrived changed", i);
    }

    /* Unreliable: may be lost, but what arrives is whole and says so. */
    static const uint8_t ping[] = {'p', 'i', 'n', 'g', 0};
    for (int i = 0; i < 20; ++i)
        tarko_client_raise_event(bob, 20, ping, sizeof ping, TARKO_RECEIVERS_ALL, 0);
    CHECK(await_event(alice, TARKO_EVENT_CUSTOM, &event, PATIENCE_MS), "alice gets an unreliable one");
    const int right = event.code == 20 && event.actor == b && event.reliable == 0 &&
                      same_bytes(&event, ping, sizeof ping);
    tarko_client_event_release(&event);
    CHECK(right, "the unreliable event arrived changed");

    /* Bob leaves; alice sees it, bob is back in the lobby. */
    CHECK(tarko_client_leave(bob) == TARKO_OK, "leave: %s", tarko_client_last_error(bob));
    CHECK(await_event(bob, TARKO_EVENT_LEFT, &event, PATIENCE_MS), "bob's LEFT");
    tarko_client_event_release(&event);
    CHECK(await_event(alice, TARKO_EVENT_ACTOR_LEFT, &event, PATIENCE_MS) && event.actor == b &&
              event.actor_count == 1,
          "alice sees bob leave");
    tarko_client_event_release(&event);
    CHECK(tarko_client_state(bob) == TARKO_STATE_LOBBY, "bob is in state %d", tarko_client_state(bob));
    /* ... and may join again at once. */
    CHECK(enter_room(bob, "exchange") != 0, "bob's second join");
    cleanup();
    return NULL;
}

/* ---- properties ------------------------------------------------------------- */

static tarko_value* rich_properties(void) {
    static const uint8_t blob[] = {9, 0, 8};
    tarko_value* table = tarko_value_make_table();
    tarko_value* list = tarko_value_make_array();
    tarko_value* inner = tarko_value_make_array();
    tarko_value_array_push(inner, tarko_value_make_int64(-5000000000LL));
    tarko_value_array_push(list, tarko_value_make_int32(1));
    tarko_value_array_push(list, tarko_value_make_string("two"));
    tarko_value_array_push(list, inner);
    tarko_value_table_set(table, "level", tarko_value_make_int32(3));
    tarko_value_table_set(table, "map", tarko_value_make_string("forest"));
    tarko_value_table_set(table, "ratio", tarko_value_make_double(0.5));
    tarko_value_table_set(table, "open", tarko_value_make_bool(1));
    tarko_value_table_set(table, "blob", tarko_value_make_bytes(blob, sizeof blob));
    tarko_value_table_set(table, "list", list);
    return table;
}

/* True when `seen` holds what rich_properties() made. */
static int rich_as_sent(const tarko_value* seen) {
    int64_t n = 0;
    double x = 0;
    int flag = 0;
    const char* text = NULL;
    size_t length = 0;
    const uint8_t* bytes = NULL;
    const tarko_value* list = tarko_value_table_get(seen, "list");
    const tarko_value* inner = tarko_value_array_get(list, 2);
    return tarko_value_get_int64(tarko_value_table_get(seen, "level"), &n) == TARKO_OK && n == 3 &&
           tarko_value_get_string(tarko_value_table_get(seen, "map"), &text, &length) == TARKO_OK &&
           strcmp(text, "forest") == 0 &&
           tarko_value_get_double(tarko_value_table_get(seen, "ratio"), &x) == TARKO_OK && x == 0.5 &&
           tarko_value_get_bool(tarko_value_table_get(seen, "open"), &flag) == TARKO_OK && flag &&
           tarko_value_get_bytes(tarko_value_table_get(seen, "blob"), &bytes, &length) == TARKO_OK &&
           length == 3 && bytes[1] == 0 && tarko_value_array_length(list) == 3 &&
           tarko_value_get_int64(tarko_value_array_get(inner, 0), &n) == TARKO_OK &&
           n == -5000000000LL;
}

static tarko_value* level(int32_t n) {
    tarko_value* table = tarko_value_make_table();
    tarko_value_table_set(table, "level", tarko_value_make_int32(n));
    return table;
}

const char* c_properties_and_compare_and_set(const char* name_server) {
    player_setup one = {"prop-one", 18, 0, NULL, 0, 0};
    player_setup two = {"prop-two", 16, 0, NULL, 0, 0};
    tarko_client* first = add_player(name_server, one);
    tarko_client* second = add_player(name_server, two);
    const char* why = connect_all();
    CHECK(why == NULL, "%s", why);
    const int32_t a = enter_room(first, "properties");
    const int32_t b = enter_room(second, "properties");
    CHECK(a != 0 && b != 0, "both enter");

    tarko_value* rich = rich_properties();
    CHECK(tarko_client_set_room_properties(first, rich, NULL) == TARKO_OK, "set: %s",
          tarko_client_last_error(first));
    tarko_value_free(rich);
    tarko_client_event event;
    CHECK(await_event(first, TARKO_EVENT_PROPERTIES_SET, &event, PATIENCE_MS) &&
              event.target_actor == 0,
          "first's change applied");
    tarko_client_event_release(&event);
    CHECK(await_event(second, TARKO_EVENT_PROPERTIES_CHANGED, &event, PATIENCE_MS), "second sees it");
    int right = event.actor == a && event.target_actor == 0 && rich_as_sent(event.value);
    tarko_client_event_release(&event);
    CHECK(right, "the properties arrived changed (V18 to V16)");

    /* Compare-and-set: the room holds level 3. */
    tarko_value* four = level(4);
    tarko_value* two_expected = level(2);
    tarko_value* three_expected = level(3);
    CHECK(tarko_client_set_room_properties(second, four, two_expected) == TARKO_OK, "cas 1");
    CHECK(await_event(second, TARKO_EVENT_ERROR, &event, PATIENCE_MS), "a failed compare is an ERROR");
    right = event.code == 252 && event.return_code == -2 && event.message[0] != '\0';
    tarko_client_event_release(&event);
    CHECK(right, "the failed compare's ERROR");
    CHECK(tarko_client_set_room_properties(second, four, three_expected) == TARKO_OK, "cas 2");
    CHECK(await_event(second, TARKO_EVENT_PROPERTIES_SET, &event, PATIENCE_MS), "cas 2 applied");
    tarko_client_event_release(&event);
    tarko_value_free(four);
    tarko_value_free(two_expected);
    tarko_value_free(three_expected);

    /* Actor properties name their actor. */
    tarko_value* name = tarko_value_make_table();
    tarko_value_table_set(name, "name", tarko_value_make_string("Alice"));
    CHECK(tarko_client_set_actor_properties(first, a, name, NULL) == TARKO_OK, "actor props");
    tarko_value_free(name);
    CHECK(await_event(second, TARKO_EVENT_PROPERTIES_CHANGED, &event, PATIENCE_MS), "actor change");
    const char* text = NULL;
    right = event.target_actor == a &&
            tarko_value_get_string(tarko_value_table_get(event.value, "name"), &text, NULL) ==
                TARKO_OK &&
            strcmp(text, "Alice") == 0;
    /* An event's values stay the event's: freeing one is ignored. */
    tarko_value_free((tarko_value*)event.value);
    tarko_client_event_release(&event);
    CHECK(right, "the actor change arrived changed");

    /* A later joiner finds the room's properties in its JOINED. */
    player_setup three = {"prop-three", 18, 1, NULL, 0, 0};
    tarko_client* third = add_player(name_server, three);
    CHECK(tarko_client_connect(third) == TARKO_OK, "connect third");
    CHECK(await_event(third, TARKO_EVENT_CONNECTED, &event, PATIENCE_MS), "third CONNECTED");
    tarko_client_event_release(&event);
    CHECK(tarko_client_join_or_create(third, "properties", 4) == TARKO_OK, "third joins");
    CHECK(await_event(third, TARKO_EVENT_JOINED, &event, PATIENCE_MS), "third JOINED");
    int64_t n = 0;
    right = tarko_value_get_int64(tarko_value_table_get(event.value, "level"), &n) == TARKO_OK &&
            n == 4 && event.actor_count == 3 && event.master_client == a &&
            tarko_value_table_count(event.actor_properties) == 2;
    tarko_client_event_release(&event);
    CHECK(right, "the joiner's view of the room");
    cleanup();
    return NULL;
}

/* ---- SQL lobby -------------------------------------------------------------- */

static const char* open_room_with(tarko_client* who, const char* room, const char* c0) {
    tarko_value* properties = tarko_value_make_table();
    tarko_value_table_set(properties, "C0", tarko_value_make_string(c0));
    tarko_join_options options;
    tarko_join_options_init(&options);
    options.mode = TARKO_JOIN_CREATE;
    options.game_id = room;
    options.max_players = 4;
    options.room_properties = properties;
    const int status = tarko_client_join(who, &options);
    tarko_value_free(properties);
    if (status != TARKO_OK)
        return failed("join: %s", tarko_client_last_error(who));
    tarko_client_event event;
    if (!await_event(who, TARKO_EVENT_JOINED, &event, PATIENCE_MS))
        return failed("%s never opened", room);
    tarko_client_event_release(&event);
    return NULL;
}

const char* c_join_random_by_sql_filter(const char* name_server) {
    player_setup sql = {NULL, 18, 0, "sql-lobby", 2, 0};
    tarko_client* gold = add_player(name_server, sql);
    tarko_client* silver = add_player(name_server, sql);
    tarko_client* seeker = add_player(name_server, sql);
    tarko_client* loser = add_player(name_server, sql);
    const char* why = connect_all();
    CHECK(why == NULL, "%s", why);
    why = open_room_with(gold, "gold-room", "gold");
    CHECK(why == NULL, "%s", why);
    why = open_room_with(silver, "silver-room", "silver");
    CHECK(why == NULL, "%s", why);

    tarko_client_event event;
    CHECK(tarko_client_join_random(seeker, "C0 = 'GOLD'") == TARKO_OK, "join random: %s",
          tarko_client_last_error(seeker));
    CHECK(await_event(seeker, TARKO_EVENT_JOINED, &event, PATIENCE_MS), "the seeker joins");
    const int right = strcmp(event.game_id, "gold-room") == 0 && event.actor_count == 2;
    tarko_client_event_release(&event);
    CHECK(right, "the seeker is in the gold room");

    CHECK(tarko_client_join_random(loser, "C0 = 'bronze'") == TARKO_OK, "join random 2");
    CHECK(await_event(loser, TARKO_EVENT_ERROR, &event, PATIENCE_MS), "no bronze room");
    const int no_match = event.code == 225 && event.return_code == 32760;
    tarko_client_event_release(&event);
    CHECK(no_match, "no bronze room is 32760");
    CHECK(tarko_client_state(loser) == TARKO_STATE_LOBBY, "the loser stays in the lobby");

    CHECK(tarko_client_list_games(loser, "C0 = 'silver'") == TARKO_OK, "list: %s",
          tarko_client_last_error(loser));
    CHECK(await_event(loser, TARKO_EVENT_GAME_LIST, &event, PATIENCE_MS), "the game list");
    const tarko_value* listed = event.value;
    const int only_silver = event.code == 217 && tarko_value_table_count(listed) == 1 &&
                            tarko_value_table_get(listed, "silver-room") != NULL;
    tarko_client_event_release(&event);
    CHECK(only_silver, "the list holds the silver room only");
    cleanup();
    return NULL;
}

/* ---- protocols and encryption ------------------------------------------------- */

const char* c_protocol_and_encryption(const char* name_server, int protocol, int encrypt) {
    char room[64];
    snprintf(room, sizeof room, "v%d-e%d", protocol, encrypt);
    player_setup host_setup = {NULL, 18, 0, NULL, 0, 0};
    player_setup guest_setup = {NULL, protocol, encrypt, NULL, 0, 0};
    tarko_client* host = add_player(name_server, host_setup);
    tarko_client* guest = add_player(name_server, guest_setup);
    const char* why = connect_all();
    CHECK(why == NULL, "%s", why);
    const int32_t h = enter_room(host, room);
    const int32_t g = enter_room(guest, room);
    CHECK(h != 0 && g != 0, "both enter %s", room);

    static const uint8_t hello[] = {'h', 0, 'i'};
    tarko_client_event event;
    CHECK(tarko_client_raise_event(guest, 1, hello, sizeof hello, TARKO_RECEIVERS_OTHERS, 1) == TARKO_OK,
          "guest raises: %s", tarko_client_last_error(guest));
    CHECK(await_event(host, TARKO_EVENT_CUSTOM, &event, PATIENCE_MS), "host gets it");
    int right = event.actor == g && same_bytes(&event, hello, sizeof hello);
    tarko_client_event_release(&event);
    CHECK(right, "the guest's event arrived changed");
    CHECK(tarko_client_raise_event(host, 2, hello, sizeof hello, TARKO_RECEIVERS_OTHERS, 1) == TARKO_OK,
          "host raises");
    CHECK(await_event(guest, TARKO_EVENT_CUSTOM, &event, PATIENCE_MS), "guest gets it");
    right = event.actor == h && event.code == 2 && same_bytes(&event, hello, sizeof hello);
    tarko_client_event_release(&event);
    CHECK(right, "the host's event arrived changed");
    cleanup();
    return NULL;
}

/* ---- the server goes away ----------------------------------------------------- */

const char* c_server_gone_mid_game(const char* name_server, void (*stop_server)(void*),
                                   void* context) {
    player_setup setup = {NULL, 18, 0, NULL, 0, 1000};
    tarko_client* player = add_player(name_server, setup);
    const char* why = connect_all();
    CHECK(why == NULL, "%s", why);
    CHECK(enter_room(player, "doomed") != 0, "enter");
    stop_server(context);
    static const uint8_t beat[] = {1};
    const long long start = now_ms();
    tarko_client_event event;
    int ended = 0;
    /* Keep playing: raising and servicing until the loss is noticed. */
    while (!ended && now_ms() - start < PATIENCE_MS) {
        tarko_client_raise_event(player, 3, beat, sizeof beat, TARKO_RECEIVERS_ALL, 1);
        ended = await_event(player, TARKO_EVENT_DISCONNECTED, &event, 50);
    }
    CHECK(ended, "no DISCONNECTED after the server went away");
    const int reason = event.code;
    const int described = event.message[0] != '\0';
    tarko_client_event_release(&event);
    CHECK(reason == TARKO_REASON_TIMEOUT || reason == TARKO_REASON_REFUSED ||
              reason == TARKO_REASON_SERVER,
          "reason %d", reason);
    CHECK(described, "DISCONNECTED says why");
    CHECK(tarko_client_state(player) == TARKO_STATE_IDLE && tarko_client_actor_number(player) == 0,
          "the client is idle and in no room");
    CHECK(tarko_client_raise_event(player, 3, beat, sizeof beat, TARKO_RECEIVERS_ALL, 1) ==
              TARKO_ERROR_STATE,
          "raising after the end is a state error");
    cleanup();
    return NULL;
}

/* ---- seats kept: rejoining ------------------------------------------------------ */

/* Destroys `who` (its server is told of the disconnect, of no leave) and
 * takes it off the list of players. */
static void drop_player(tarko_client* who) {
    for (int i = 0; i < player_count; ++i) {
        if (players[i] == who) {
            players[i] = players[--player_count];
            players[player_count] = NULL;
        }
    }
    tarko_client_destroy(who);
}

static tarko_client* connected_player(const char* name_server, player_setup setup) {
    tarko_client* who = add_player(name_server, setup);
    tarko_client_event event;
    if (who == NULL || tarko_client_connect(who) != TARKO_OK ||
        !await_event(who, TARKO_EVENT_CONNECTED, &event, PATIENCE_MS))
        return NULL;
    tarko_client_event_release(&event);
    return who;
}

/* The next CUSTOM of `who`: its code and first byte, or -1 when none came. */
static int next_custom(tarko_client* who, int* first_byte) {
    tarko_client_event event;
    if (!await_event(who, TARKO_EVENT_CUSTOM, &event, PATIENCE_MS))
        return -1;
    const int code = event.code;
    *first_byte = event.length > 0 ? event.data[0] : -1;
    tarko_client_event_release(&event);
    return code;
}

/* `who` rejoins `room`; 1 when REJOINED came with actor `expected`. */
static int rejoins_as(tarko_client* who, const char* room, int32_t expected) {
    tarko_client_event event;
    if (tarko_client_rejoin(who, room) != TARKO_OK ||
        !await_event(who, TARKO_EVENT_REJOINED, &event, PATIENCE_MS))
        return 0;
    const int right = event.actor == expected && event.missed_dropped == 0 &&
                      strcmp(event.game_id, room) == 0;
    tarko_client_event_release(&event);
    return right && tarko_client_state(who) == TARKO_STATE_IN_ROOM &&
           tarko_client_actor_number(who) == expected;
}

const char* c_rejoin_keeps_the_seat(const char* name_server) {
    player_setup ann_setup = {"ann", 18, 0, NULL, 0, 0};
    player_setup cid_setup = {"cid", 18, 0, NULL, 0, 0};
    player_setup dan_setup = {"dan", 16, 1, NULL, 0, 0};
    tarko_client* ann = connected_player(name_server, ann_setup);
    tarko_client* cid = connected_player(name_server, cid_setup);
    CHECK(ann != NULL && cid != NULL, "ann and cid connect");
    tarko_join_options options;
    tarko_join_options_init(&options);
    options.game_id = "seats";
    options.max_players = 4;
    options.player_ttl = 30000;
    tarko_client_event event;
    CHECK(tarko_client_join(ann, &options) == TARKO_OK, "join: %s", tarko_client_last_error(ann));
    CHECK(await_event(ann, TARKO_EVENT_JOINED, &event, PATIENCE_MS), "ann opens the room");
    tarko_client_event_release(&event);
    const int32_t c = enter_room(cid, "seats");
    CHECK(c != 0, "cid enters");
    CHECK(await_event(ann, TARKO_EVENT_ACTOR_JOINED, &event, PATIENCE_MS), "ann sees cid");
    tarko_client_event_release(&event);

    /* cid's game ends without a leave: its seat is kept, and what is raised
     * reliably meanwhile is kept for it. */
    drop_player(cid);
    CHECK(await_event(ann, TARKO_EVENT_ACTOR_LEFT, &event, PATIENCE_MS), "ann hears cid go");
    int kept = event.actor == c && event.inactive == 1;
    tarko_client_event_release(&event);
    CHECK(kept, "ACTOR_LEFT says actor %d went inactive", (int)c);
    for (uint8_t i = 1; i <= 3; ++i)
        CHECK(tarko_client_raise_event(ann, 20, &i, 1, TARKO_RECEIVERS_OTHERS, 1) == TARKO_OK,
              "ann raises %u", (unsigned)i);
    static const uint8_t dropped = 9;
    CHECK(tarko_client_raise_event(ann, 21, &dropped, 1, TARKO_RECEIVERS_OTHERS, 0) == TARKO_OK,
          "ann raises unreliably");

    /* A new client of the same user takes the actor back, then gets what it
     * missed: in order, none twice, nothing unreliable. */
    cid = connected_player(name_server, cid_setup);
    CHECK(cid != NULL, "cid connects again");
    CHECK(rejoins_as(cid, "seats", c), "cid rejoins as actor %d", (int)c);
    for (int i = 1; i <= 3; ++i) {
        int byte = 0;
        const int code = next_custom(cid, &byte);
        CHECK(code == 20 && byte == i, "missed event %d came as code %d byte %d", i, code, byte);
    }
    static const uint8_t after = 1;
    CHECK(tarko_client_raise_event(ann, 22, &after, 1, TARKO_RECEIVERS_OTHERS, 1) == TARKO_OK,
          "ann raises after the rejoin");
    int byte = 0;
    const int code = next_custom(cid, &byte);
    CHECK(code == 22, "the event after the rejoin came as code %d", code);
    CHECK(await_event(ann, TARKO_EVENT_ACTOR_JOINED, &event, PATIENCE_MS), "ann sees cid back");
    const int same = event.actor == c;
    tarko_client_event_release(&event);
    CHECK(same, "cid is back as actor %d", (int)c);

    /* Leaving for now keeps the seat too; the way back starts in the lobby. */
    CHECK(tarko_client_leave_inactive(cid) == TARKO_OK, "leave for now: %s",
          tarko_client_last_error(cid));
    CHECK(await_event(cid, TARKO_EVENT_LEFT, &event, PATIENCE_MS), "cid leaves for now");
    tarko_client_event_release(&event);
    CHECK(await_event(ann, TARKO_EVENT_ACTOR_LEFT, &event, PATIENCE_MS), "ann hears it");
    kept = event.actor == c && event.inactive == 1;
    tarko_client_event_release(&event);
    CHECK(kept, "a leave for now keeps the seat");
    CHECK(tarko_client_state(cid) == TARKO_STATE_LOBBY, "cid is in the lobby");
    CHECK(rejoins_as(cid, "seats", c), "cid rejoins from the lobby");

    /* Nobody else's seat: refusals with the server's code and text. */
    tarko_client* dan = connected_player(name_server, dan_setup);
    CHECK(dan != NULL, "dan connects");
    const struct {
        const char* room;
        int32_t return_code;
        const char* text;
    } refusals[] = {
        {"seats", 32749, "No inactive actor of this user in the game"},
        {"nowhere", 32758, "Game does not exist"},
    };
    for (size_t i = 0; i < sizeof refusals / sizeof refusals[0]; ++i) {
        CHECK(tarko_client_rejoin(dan, refusals[i].room) == TARKO_OK, "dan asks");
        CHECK(await_event(dan, TARKO_EVENT_ERROR, &event, PATIENCE_MS), "dan is refused");
        const int right = event.code == 226 && event.return_code == refusals[i].return_code &&
                          strcmp(event.message, refusals[i].text) == 0;
        describe(&event);
        tarko_client_event_release(&event);
        CHECK(right, "rejoining %s is %d '%s'", refusals[i].room, (int)refusals[i].return_code,
              refusals[i].text);
        unexpected[0] = '\0';
        CHECK(tarko_client_state(dan) == TARKO_STATE_LOBBY, "dan stays in the lobby");
    }
    cleanup();
    return NULL;
}

/* ---- structs of an older size --------------------------------------------------- */

const char* c_structs_of_an_older_size(const char* name_server) {
    /* A 1.0 config ends at auth_data: what lies beyond it is not read. */
    tarko_client_config config = valid_config();
    config.name_server = name_server;
    config.size = offsetof(tarko_client_config, auth_data) + sizeof config.auth_data;
    config.auto_rejoin = 7;
    config.rejoin_attempts = 100000;
    tarko_client* client = tarko_client_create(&config);
    CHECK(client != NULL, "a 1.0 config is refused: %s", tarko_client_last_error(NULL));
    players[player_count++] = client;
    CHECK(tarko_client_connect(client) == TARKO_OK, "connect: %s", tarko_client_last_error(client));

    /* A 1.0 event ends at internal_: nothing is written past it. */
    union {
        tarko_client_event event;
        unsigned char bytes[sizeof(tarko_client_event) + 16];
    } old;
    const size_t old_size = offsetof(tarko_client_event, internal_) + sizeof old.event.internal_;
    memset(&old, 0xAB, sizeof old);
    old.event.size = old_size;
    int taken = 0;
    const long long deadline = now_ms() + PATIENCE_MS;
    /* REGIONS comes first. */
    while (now_ms() < deadline) {
        tarko_client_service(client);
        taken = tarko_client_poll(client, &old.event);
        if (taken == 1 && old.event.kind == TARKO_EVENT_CONNECTED)
            break;
        if (taken == 1)
            tarko_client_event_release(&old.event);
        else
            poll(NULL, 0, 2);
    }
    CHECK(taken == 1 && old.event.kind == TARKO_EVENT_CONNECTED,
          "a 1.0 event takes CONNECTED (%d: %s)", taken, tarko_client_last_error(client));
    for (size_t i = old_size; i < sizeof old.bytes; ++i)
        CHECK(old.bytes[i] == 0xAB, "poll wrote byte %zu, past the 1.0 size", i);
    tarko_client_event_release(&old.event);
    for (size_t i = old_size; i < sizeof old.bytes; ++i)
        CHECK(old.bytes[i] == 0xAB, "release wrote byte %zu, past the 1.0 size", i);
    CHECK(old.event.size == old_size && old.event.kind == 0, "release clears the 1.0 event");
    cleanup();
    return NULL;
}
