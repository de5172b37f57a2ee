/*
 * tarko/client.h: the C interface of the Tarko client library.
 *
 * A game connects to a Tarko server with one tarko_client: it walks the road
 * name server -> master server -> game server by itself, and reports what the
 * servers answer and send as events. The library has no threads of its own
 * and calls nothing back: the game calls tarko_client_service() every frame
 * and takes events with tarko_client_poll() until it returns 0. No call
 * blocks, with one documented exception: a host name (not a numeric address)
 * is resolved by the system resolver when the client travels to it.
 *
 * Conventions:
 *  - Handles are opaque. Structs begin with `size`: set it to sizeof the
 *    struct (the *_init functions do), so that a later library can tell
 *    which fields a caller knows about. Fields may be added at the end.
 *  - Every call that can fail returns a status: 0 (TARKO_OK) on success, a
 *    negative TARKO_ERROR_* on failure; tarko_client_last_error() tells why
 *    in words.
 *  - Strings are UTF-8 and NUL-terminated. Pointers the library hands out
 *    (in events, values, texts) stay valid until the documented release.
 *  - A client is used from one thread at a time. Different clients may live
 *    on different threads. Destroy a client while its thread still runs (not
 *    from the destructor of a static object): the transport's buffers come
 *    from pools that belong to the thread.
 *  - New event kinds, states and status codes may be added: a caller ignores
 *    the ones it does not know.
 */
#ifndef TARKO_CLIENT_H
#define TARKO_CLIENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define TARKO_CLIENT_API __attribute__((visibility("default")))
#else
#define TARKO_CLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tarko_client tarko_client;
typedef struct tarko_value tarko_value;

/* ------------------------------------------------------------------ */
/* Status codes                                                         */

enum {
    TARKO_OK = 0,
    TARKO_ERROR_NULL = -1,     /* a null handle or a required pointer is null */
    TARKO_ERROR_ARGUMENT = -2, /* an argument is out of range or malformed */
    TARKO_ERROR_STATE = -3,    /* not allowed in the client's current state */
    TARKO_ERROR_ADDRESS = -4,  /* an address cannot be parsed or resolved */
    TARKO_ERROR_NETWORK = -5,  /* a socket could not be opened */
    TARKO_ERROR_SEND = -6,     /* the message could not be encoded or queued */
    TARKO_ERROR_MEMORY = -7    /* out of memory */
};

/* ------------------------------------------------------------------ */
/* The library                                                          */

/* "major.minor.patch" of the library that is loaded. */
TARKO_CLIENT_API const char* tarko_client_version(void);

/* ------------------------------------------------------------------ */
/* Configuration                                                        */

typedef struct tarko_client_config {
    size_t size;             /* sizeof(tarko_client_config) */
    const char* name_server; /* "host:port", "[v6]:port"; a numeric address never blocks */
    const char* app_id;      /* the application id the server knows; not empty */
    const char* app_version; /* NULL or empty: none */
    const char* user_id;     /* NULL or empty: the server makes one up */
    int protocol;            /* 18 (GpBinaryV18) or 16 (GpBinaryV16) */
    int encrypt;             /* 1: key exchange on every server, requests encrypted */
    /* Optional fields: zero means the default. */
    const char* region;     /* a region code the name server lists; NULL: the master it names */
    const char* lobby_name; /* lobby for joins and game lists; NULL: the default lobby */
    uint8_t lobby_type;     /* 0 default, 2 SQL lobby (SQL filters), 3 */
    uint32_t timeout_ms;    /* how long a server may stay silent; 0: 10000 */
    /* An authentication provider that vouches for the player (0: anonymous),
     * with its parameters ("key=value&...") and data, as it expects them. */
    uint8_t auth_type;
    const char* auth_parameters; /* NULL: none */
    const char* auth_data;       /* NULL: none */
    /* Since 1.1. Automatic rejoin (0 off, 1 on): when the game server stops
     * answering while the client is in a room (a network change, a laptop
     * waking up), the library travels the road again and takes its actor
     * back (TARKO_EVENT_REJOINING, then TARKO_EVENT_REJOINED or
     * TARKO_EVENT_REJOIN_FAILED). The room must keep seats: a player TTL. */
    int auto_rejoin;
    uint32_t rejoin_attempts;   /* journeys at most; 0: 5 (1 to 100) */
    uint32_t rejoin_backoff_ms; /* wait before the second journey, doubled for
                                 * each further one up to 30 s; 0: 500 */
} tarko_client_config;

/* Fills `config` with the defaults (protocol 18, nothing encrypted, 10 s
 * time-out, no automatic rejoin) and sets its size. The caller fills in
 * name_server and app_id. */
TARKO_CLIENT_API void tarko_client_config_init(tarko_client_config* config);

/* ------------------------------------------------------------------ */
/* Client lifetime                                                      */

/* A new client in state TARKO_STATE_IDLE, or NULL when `config` is NULL or
 * invalid (then tarko_client_last_error(NULL) says why, on this thread). The
 * config's strings are copied. */
TARKO_CLIENT_API tarko_client* tarko_client_create(const tarko_client_config* config);

/* Ends any connection (the server is told) and frees the client. Events not
 * taken are dropped; events already taken stay valid until released. NULL is
 * ignored. */
TARKO_CLIENT_API void tarko_client_destroy(tarko_client* client);

/* The text of the last failed call on this client ("" when none failed), or
 * with NULL the reason of this thread's last failed tarko_client_create. Valid
 * until the next call on the client. */
TARKO_CLIENT_API const char* tarko_client_last_error(const tarko_client* client);

/* ------------------------------------------------------------------ */
/* States                                                               */

enum {
    TARKO_STATE_IDLE = 0,       /* not connected: tarko_client_connect() starts */
    TARKO_STATE_CONNECTING = 1, /* at the name server */
    TARKO_STATE_LOBBY = 2,      /* authenticated, at (or on the way to) the master server */
    TARKO_STATE_JOINING = 3,    /* a join is under way */
    TARKO_STATE_IN_ROOM = 4,    /* in a room: events and properties */
    TARKO_STATE_LEAVING = 5,    /* leaving the room; back in the lobby afterwards */
    TARKO_STATE_REJOINING = 6   /* the connection was lost: on the way back into the room */
};

/* The client's state, or TARKO_ERROR_NULL. */
TARKO_CLIENT_API int tarko_client_state(const tarko_client* client);

/* ------------------------------------------------------------------ */
/* The frame loop                                                       */

/* Starts the road at the name server (state IDLE only). A host name is
 * resolved here, with the system resolver, which may block; a numeric
 * address is used as it is. Whether the server answers is told by events:
 * TARKO_EVENT_CONNECTED, or TARKO_EVENT_DISCONNECTED with the reason. */
TARKO_CLIENT_API int tarko_client_connect(tarko_client* client);

/* Does the socket and timer work that is due: reads what arrived, sends what
 * is queued, retransmits, moves along the road. Call it every frame; it never
 * waits. */
TARKO_CLIENT_API int tarko_client_service(tarko_client* client);

/* The socket of the current connection (to wait on it with poll or select
 * between frames), or -1 when there is none. It changes along the road. */
TARKO_CLIENT_API int tarko_client_socket(const tarko_client* client);

/* Ends the connection (the server is told) and queues TARKO_EVENT_DISCONNECTED
 * with reason TARKO_REASON_CALLER; the client is IDLE afterwards and may
 * connect again. TARKO_ERROR_STATE when it is IDLE already. */
TARKO_CLIENT_API int tarko_client_disconnect(tarko_client* client);

/* ------------------------------------------------------------------ */
/* Events                                                               */

enum {
    TARKO_EVENT_CONNECTED = 1,           /* authenticated at the name server: joins are accepted */
    TARKO_EVENT_JOINED = 2,              /* entered a room: actor = own number */
    TARKO_EVENT_ACTOR_JOINED = 3,        /* actor entered the room */
    TARKO_EVENT_ACTOR_LEFT = 4,          /* actor left the room */
    TARKO_EVENT_CUSTOM = 5,              /* an event raised by actor with code */
    TARKO_EVENT_PROPERTIES_CHANGED = 6,  /* actor changed the room's or target_actor's properties */
    TARKO_EVENT_ERROR = 7,               /* a server refused operation code */
    TARKO_EVENT_DISCONNECTED = 8,        /* the road ended; code = TARKO_REASON_* */
    TARKO_EVENT_LEFT = 9,                /* this client left its room; back in the lobby */
    TARKO_EVENT_REGIONS = 10,            /* the name server's regions */
    TARKO_EVENT_GAME_LIST = 11,          /* a lobby's rooms, or changes to them */
    TARKO_EVENT_LOBBY_STATISTICS = 12,   /* rooms and players per lobby */
    TARKO_EVENT_APP_STATISTICS = 13,     /* the server's counts, every few seconds in a lobby */
    TARKO_EVENT_PROPERTIES_SET = 14,     /* a change of properties was applied */
    TARKO_EVENT_REJOINING = 15,          /* the game server went silent: rejoining (auto_rejoin) */
    TARKO_EVENT_REJOINED = 16,           /* back in the room in the kept actor */
    TARKO_EVENT_REJOIN_FAILED = 17       /* the automatic rejoin gave up; the seat is lost */
};

/* Reasons of TARKO_EVENT_DISCONNECTED (in its `code`). */
enum {
    TARKO_REASON_CALLER = 1,         /* tarko_client_disconnect() */
    TARKO_REASON_TIMEOUT = 2,        /* a server did not answer in time */
    TARKO_REASON_SERVER = 3,         /* a server ended the connection */
    TARKO_REASON_REFUSED = 4,        /* nothing listens on the server's port */
    TARKO_REASON_AUTHENTICATION = 5, /* authentication was refused (see the ERROR before) */
    TARKO_REASON_PROTOCOL = 6,       /* the server's answers made no sense (Init, key exchange) */
    TARKO_REASON_ADDRESS = 7,        /* an address a server named cannot be used */
    TARKO_REASON_NETWORK = 8         /* a socket could not be opened */
};

/*
 * One event. Which fields mean something depends on `kind`:
 *
 *   CONNECTED           message = the user id the server knows this client by
 *   JOINED              actor (own number), game_id, actors, master_client,
 *                       message = the game server's address,
 *                       value = the room's properties (table),
 *                       actor_properties = table: actor number -> properties of
 *                       the actors who were there before
 *   ACTOR_JOINED        actor, actors, actor_properties = the newcomer's
 *   ACTOR_LEFT          actor, actors, master_client, inactive = 1 when the
 *                       actor only went away for now: its seat is kept for the
 *                       room's player TTL and it may come back (REJOINED there,
 *                       ACTOR_JOINED with the same number here)
 *   CUSTOM              actor (sender), code, channel, reliable; content:
 *                       data/length when it is bytes (what
 *                       tarko_client_raise_event sends), value always
 *                       (NULL when the event has no content)
 *   PROPERTIES_CHANGED  actor (who changed them), target_actor (0: the room),
 *                       value = the changed properties (table)
 *   PROPERTIES_SET      target_actor (0: the room): own change applied
 *   ERROR               code (the operation), return_code, message
 *   DISCONNECTED        code (TARKO_REASON_*), message
 *   LEFT                game_id
 *   REJOINING           game_id, code (TARKO_REASON_TIMEOUT), message = why
 *   REJOINED            as JOINED (the same actor number as before), and
 *                       missed_dropped = how many of the reliable events raised
 *                       while away the server could not keep (the oldest; 0
 *                       normally). The room's cached events and then those kept
 *                       for this actor follow as events, in the order raised.
 *   REJOIN_FAILED       game_id; a server refused: code (the operation),
 *                       return_code and message as the server gave them (32749
 *                       no inactive actor, 32748 it expired, 32758 no such room),
 *                       and the client is in the lobby (LOBBY). The road failed:
 *                       return_code 0, message, and DISCONNECTED follows.
 *   REGIONS             value = table: region code -> master server address
 *   GAME_LIST           code (230: pushed by the lobby, 217: answer to
 *                       tarko_client_list_games), value = table: room id ->
 *                       properties; in updates a room that has gone has the
 *                       single property 251 = true
 *   LOBBY_STATISTICS    value = array of tables {"name", "type", "games", "players"}
 *   APP_STATISTICS      value = table {"games", "game_players", "master_players"}
 *
 * Strings are never NULL (empty when not meant). Everything the event points
 * to belongs to it until tarko_client_event_release().
 */
typedef struct tarko_client_event {
    size_t size; /* set by the caller: sizeof(tarko_client_event) */
    int kind;
    int32_t actor;
    uint8_t code;
    const uint8_t* data;
    size_t length;
    const char* game_id;
    int32_t return_code;
    const char* message;
    const tarko_value* value;
    const tarko_value* actor_properties;
    int32_t target_actor;
    int32_t master_client;
    const int32_t* actors; /* the room's actors after this event, in join order */
    size_t actor_count;
    uint8_t channel;
    int reliable;
    void* internal_; /* the library's; do not touch */
    /* Since 1.1 (a caller whose size ends before them is not given them). */
    int inactive;           /* ACTOR_LEFT: the actor keeps its seat for now */
    int32_t missed_dropped; /* REJOINED: missed events the server dropped */
} tarko_client_event;

/* Takes the oldest waiting event into `out` (whose size the caller set): 1
 * when one was taken, 0 when none waits, negative on misuse (null pointers,
 * a size too small). Each taken event must be released. */
TARKO_CLIENT_API int tarko_client_poll(tarko_client* client, tarko_client_event* out);

/* Frees what the event holds and clears its fields. Releasing an event
 * twice, or one that holds nothing, does nothing. */
TARKO_CLIENT_API void tarko_client_event_release(tarko_client_event* event);

/* ------------------------------------------------------------------ */
/* About the client                                                     */

/* The user id ("" before TARKO_EVENT_CONNECTED); valid until the next call. */
TARKO_CLIENT_API const char* tarko_client_user_id(const tarko_client* client);
/* The room's id ("" when not in a room). */
TARKO_CLIENT_API const char* tarko_client_game_id(const tarko_client* client);
/* The own actor number in the room, 0 when not in one. */
TARKO_CLIENT_API int32_t tarko_client_actor_number(const tarko_client* client);

/* ------------------------------------------------------------------ */
/* Joining and leaving rooms                                            */

/* Joins are accepted from TARKO_EVENT_CONNECTED on, in state LOBBY: a join
 * asked for while the client still travels to the master server is sent
 * when it arrives. The outcome is TARKO_EVENT_JOINED, or TARKO_EVENT_ERROR
 * (the client stays in the lobby and may try again). */

enum {
    TARKO_JOIN_OR_CREATE = 0, /* the room game_id, opened when it does not exist */
    TARKO_JOIN_EXISTING = 1,  /* the room game_id, which must exist */
    TARKO_JOIN_CREATE = 2,    /* a new room game_id (NULL: the server picks an id) */
    TARKO_JOIN_RANDOM = 3,    /* any room with a free place that matches */
    /* Back into the actor this user (the same user id) kept in game_id while
     * the room's player TTL runs: REJOINED, or ERROR with 32749 when the
     * user has no inactive actor there, 32748 when it expired. Never opens
     * a room. */
    TARKO_JOIN_REJOIN_ONLY = 4,
    /* The same when the user kept an actor there, else a join as
     * TARKO_JOIN_EXISTING; the outcome is JOINED either way (the actor
     * number tells). */
    TARKO_JOIN_REJOIN_OR_JOIN = 5
};

typedef struct tarko_join_options {
    size_t size; /* sizeof(tarko_join_options) */
    int mode;    /* TARKO_JOIN_* */
    const char* game_id;
    uint8_t max_players;                    /* 0: no limit; when this client opens the room */
    const tarko_value* room_properties;     /* table; when this client opens the room */
    const tarko_value* actor_properties;    /* table; the own actor's */
    const tarko_value* expected_properties; /* RANDOM: rooms whose properties are these */
    const char* sql_filter;                 /* RANDOM in an SQL lobby, e.g. "C0 = 'gold'" */
    uint8_t matchmaking;                    /* RANDOM: 0 fullest first, 1 emptiest, 2 any */
    int create_if_none;                     /* RANDOM: open game_id when nothing matches */
    int32_t empty_room_ttl;                 /* ms an empty room stays; when opening it */
    int32_t player_ttl;                     /* ms; when opening the room */
} tarko_join_options;

/* Fills `options` with the defaults (TARKO_JOIN_OR_CREATE, no limits) and
 * sets its size. The properties are copied by tarko_client_join(). */
TARKO_CLIENT_API void tarko_join_options_init(tarko_join_options* options);
TARKO_CLIENT_API int tarko_client_join(tarko_client* client, const tarko_join_options* options);

/* The room `game_id` (not empty), opened with `max_players` (0: no limit)
 * when it does not exist yet. A room that another client is opening at that
 * moment is asked for again until it is open (up to 2 s). */
TARKO_CLIENT_API int tarko_client_join_or_create(tarko_client* client, const char* game_id,
                                                 uint8_t max_players);
/* Any room with a free place; in an SQL lobby (config lobby_type 2) only
 * rooms that match `sql_filter` (NULL: any). No room: TARKO_EVENT_ERROR
 * with return code 32760. */
TARKO_CLIENT_API int tarko_client_join_random(tarko_client* client, const char* sql_filter);
/* Leaves the room (state IN_ROOM): TARKO_EVENT_LEFT follows, and the client
 * returns to the lobby. */
TARKO_CLIENT_API int tarko_client_leave(tarko_client* client);
/* Leaves the room for now (state IN_ROOM): in a room with a player TTL the
 * actor stays, inactive, with its number, properties and seat, and collects
 * the reliable events raised meanwhile; tarko_client_rejoin() takes it back
 * (from this client or another with the same user id). In a room without a
 * player TTL this is tarko_client_leave(). TARKO_EVENT_LEFT follows. */
TARKO_CLIENT_API int tarko_client_leave_inactive(tarko_client* client);
/* Back into the actor this user kept in the room `game_id` (not empty): a
 * join in mode TARKO_JOIN_REJOIN_ONLY, from the lobby. */
TARKO_CLIENT_API int tarko_client_rejoin(tarko_client* client, const char* game_id);

/* ------------------------------------------------------------------ */
/* In the room                                                          */

enum {
    TARKO_RECEIVERS_OTHERS = 0, /* every actor but the sender */
    TARKO_RECEIVERS_ALL = 1,    /* every actor, the sender too */
    TARKO_RECEIVERS_MASTER = 2  /* the master client only */
};

/* Event cache options. */
enum {
    TARKO_CACHE_NONE = 0,          /* relay only */
    TARKO_CACHE_ADD = 4,           /* relay, and keep for later joiners */
    TARKO_CACHE_ADD_GLOBAL = 5,    /* the same, kept when the sender leaves */
    TARKO_CACHE_REMOVE = 6,        /* remove cached events with this code (0: all) */
    TARKO_CACHE_REMOVE_LEFT = 7    /* remove cached events of actors who left */
};

/* Raises event `code` (0 to 220) carrying `length` bytes (`data` may be NULL
 * when `length` is 0) to `receivers` (TARKO_RECEIVERS_*), reliable or not.
 * Other clients of this library receive TARKO_EVENT_CUSTOM with the same
 * bytes in data/length: the content travels as a byte array. */
TARKO_CLIENT_API int tarko_client_raise_event(tarko_client* client, uint8_t code,
                                              const uint8_t* data, size_t length,
                                              uint8_t receivers, int reliable);

typedef struct tarko_raise_options {
    size_t size; /* sizeof(tarko_raise_options) */
    uint8_t code;
    const uint8_t* data;          /* content as bytes ... */
    size_t length;
    const tarko_value* content;   /* ... or as any value (then data is NULL) */
    uint8_t receivers;            /* TARKO_RECEIVERS_*, unless target_actors */
    const int32_t* target_actors; /* NULL: receivers decides */
    size_t target_count;
    uint8_t interest_group; /* 0: everybody; else the actors in that group */
    uint8_t cache;          /* TARKO_CACHE_* */
    int reliable;
    uint8_t channel; /* 0 or 1 */
} tarko_raise_options;

/* Fills `options` with the defaults (reliable, to the others, on channel 0)
 * and sets its size. */
TARKO_CLIENT_API void tarko_raise_options_init(tarko_raise_options* options);
TARKO_CLIENT_API int tarko_client_raise_event_ex(tarko_client* client,
                                                 const tarko_raise_options* options);

/* Sets room properties (`properties`: a table; keys are strings, or bytes for
 * the room's own settings such as 255 = max players). With `expected` (a
 * table, or NULL) the change applies only when the room holds exactly those
 * values now (compare-and-set): TARKO_EVENT_PROPERTIES_SET when applied,
 * TARKO_EVENT_ERROR (return code -2) when not. The others receive
 * TARKO_EVENT_PROPERTIES_CHANGED. Both tables are copied. */
TARKO_CLIENT_API int tarko_client_set_room_properties(tarko_client* client,
                                                      const tarko_value* properties,
                                                      const tarko_value* expected);
/* The same for the properties of `actor` (a number in the room). */
TARKO_CLIENT_API int tarko_client_set_actor_properties(tarko_client* client, int32_t actor,
                                                       const tarko_value* properties,
                                                       const tarko_value* expected);

/* Changes the interest groups this client receives events of: first the
 * `remove` groups, then the `add` groups. NULL: none; a non-NULL pointer with
 * count 0: every group. */
TARKO_CLIENT_API int tarko_client_change_groups(tarko_client* client, const uint8_t* remove,
                                                size_t remove_count, const uint8_t* add,
                                                size_t add_count);

/* ------------------------------------------------------------------ */
/* Lobbies (state LOBBY; sent when the client reaches the master server)  */

/* Subscribes to a lobby's room list: TARKO_EVENT_GAME_LIST with the whole
 * list, then with its changes every few seconds. Empty name and type 0: the
 * default lobby. */
TARKO_CLIENT_API int tarko_client_join_lobby(tarko_client* client, const char* name,
                                             uint8_t type);
TARKO_CLIENT_API int tarko_client_leave_lobby(tarko_client* client);
/* The rooms of the config's SQL lobby that match `sql_filter`:
 * TARKO_EVENT_GAME_LIST with code 217. */
TARKO_CLIENT_API int tarko_client_list_games(tarko_client* client, const char* sql_filter);
/* TARKO_EVENT_LOBBY_STATISTICS. */
TARKO_CLIENT_API int tarko_client_lobby_statistics(tarko_client* client);

/* ------------------------------------------------------------------ */
/* Values: properties and event contents                                */

enum {
    TARKO_VALUE_NULL = 0,
    TARKO_VALUE_BOOL = 1,
    TARKO_VALUE_BYTE = 2, /* unsigned 8-bit */
    TARKO_VALUE_INT16 = 3,
    TARKO_VALUE_INT32 = 4,
    TARKO_VALUE_INT64 = 5,
    TARKO_VALUE_FLOAT = 6,
    TARKO_VALUE_DOUBLE = 7,
    TARKO_VALUE_STRING = 8,
    TARKO_VALUE_BYTES = 9,
    TARKO_VALUE_ARRAY = 10,
    TARKO_VALUE_TABLE = 11,  /* keys and values are values */
    TARKO_VALUE_CUSTOM = 12, /* a custom type: code and bytes */
    TARKO_VALUE_OTHER = 13   /* a value without a form here (read as nothing) */
};

/* Makers: a new value owned by the caller (free it, or hand it to an array or
 * table), or NULL when out of memory. */
TARKO_CLIENT_API tarko_value* tarko_value_make_null(void);
TARKO_CLIENT_API tarko_value* tarko_value_make_bool(int value);
TARKO_CLIENT_API tarko_value* tarko_value_make_byte(uint8_t value);
TARKO_CLIENT_API tarko_value* tarko_value_make_int16(int16_t value);
TARKO_CLIENT_API tarko_value* tarko_value_make_int32(int32_t value);
TARKO_CLIENT_API tarko_value* tarko_value_make_int64(int64_t value);
TARKO_CLIENT_API tarko_value* tarko_value_make_double(double value);
/* NULL text: NULL. */
TARKO_CLIENT_API tarko_value* tarko_value_make_string(const char* text);
/* `data` may be NULL when `length` is 0. */
TARKO_CLIENT_API tarko_value* tarko_value_make_bytes(const uint8_t* data, size_t length);
TARKO_CLIENT_API tarko_value* tarko_value_make_array(void);
TARKO_CLIENT_API tarko_value* tarko_value_make_table(void);
/* A deep copy, e.g. to keep an event's value after releasing the event. */
TARKO_CLIENT_API tarko_value* tarko_value_copy(const tarko_value* value);
/* Frees a value the caller owns, with everything in it. NULL, and a value
 * that belongs to an array, a table or an event, are ignored. */
TARKO_CLIENT_API void tarko_value_free(tarko_value* value);

/* Building. These take ownership of `item`/`value`: on success it belongs to
 * the array or table, on failure it is freed, with two exceptions that
 * leave it as it was: a value that belongs to something already (an array,
 * a table, an event) and a value that holds `array`/`table` (which would
 * make a cycle). Both are TARKO_ERROR_ARGUMENT, as is nesting arrays and
 * tables more than 32 deep. */
TARKO_CLIENT_API int tarko_value_array_push(tarko_value* array, tarko_value* item);
/* Sets `key` (a string key) to `value`, replacing an earlier one. */
TARKO_CLIENT_API int tarko_value_table_set(tarko_value* table, const char* key,
                                           tarko_value* value);
/* Sets the byte key `key` to `value`. */
TARKO_CLIENT_API int tarko_value_table_set_byte(tarko_value* table, uint8_t key,
                                                tarko_value* value);

/* Reading. A value's kind, or TARKO_ERROR_NULL for NULL. */
TARKO_CLIENT_API int tarko_value_kind(const tarko_value* value);
/* TARKO_ERROR_ARGUMENT when the value is not of that kind. */
TARKO_CLIENT_API int tarko_value_get_bool(const tarko_value* value, int* out);
/* Any integer kind (byte, int16, int32, int64). */
TARKO_CLIENT_API int tarko_value_get_int64(const tarko_value* value, int64_t* out);
/* FLOAT or DOUBLE. */
TARKO_CLIENT_API int tarko_value_get_double(const tarko_value* value, double* out);
/* STRING: the text (NUL-terminated) and its length in bytes. */
TARKO_CLIENT_API int tarko_value_get_string(const tarko_value* value, const char** text,
                                            size_t* length);
/* BYTES, or the bytes of a CUSTOM value. */
TARKO_CLIENT_API int tarko_value_get_bytes(const tarko_value* value, const uint8_t** data,
                                           size_t* length);
/* CUSTOM: its type code. */
TARKO_CLIENT_API int tarko_value_get_custom_code(const tarko_value* value, uint8_t* out);
/* ARRAY: the number of items, 0 for anything else. */
TARKO_CLIENT_API size_t tarko_value_array_length(const tarko_value* value);
/* ARRAY: item `index`, NULL when out of range. */
TARKO_CLIENT_API const tarko_value* tarko_value_array_get(const tarko_value* value, size_t index);
/* TABLE: the number of entries, 0 for anything else. */
TARKO_CLIENT_API size_t tarko_value_table_count(const tarko_value* value);
/* TABLE: entry `index` (0 to count - 1, in no particular order). */
TARKO_CLIENT_API int tarko_value_table_entry(const tarko_value* value, size_t index,
                                             const tarko_value** key, const tarko_value** item);
/* TABLE: the value under the string key, NULL when absent. */
TARKO_CLIENT_API const tarko_value* tarko_value_table_get(const tarko_value* value,
                                                          const char* key);
/* TABLE: the value under the byte key, NULL when absent. */
TARKO_CLIENT_API const tarko_value* tarko_value_table_get_byte(const tarko_value* value,
                                                               uint8_t key);

#ifdef __cplusplus
}
#endif

#endif /* TARKO_CLIENT_H */
