"""Python binding of the Tarko client library, on its C interface (tarko/client.h).

Pure ctypes, no compiled extension. The library is loaded from the path in
TARKO_CLIENT_LIBRARY when set, else from the system's library path
(libtarko-client.so.1).

    client = Client("127.0.0.1:5058", app_id="my-game", user_id="bob")
    client.connect()
    while True:
        client.service()
        for event in client.events():
            if event.kind == Event.CONNECTED:
                client.join_or_create("arena-1", 8)
            elif event.kind == Event.CUSTOM:
                print(event.actor, event.code, event.data)

Calls that the library refuses raise TarkoError (its status and text); what
the servers refuse arrives as an Event.ERROR event, as in C. Values travel as
Python values: None, bool, int, float, str, bytes, lists and dicts (str keys,
or int keys 0 to 255 for byte keys such as the room's 255 = most players).
"""

import ctypes
import ctypes.util
import os

__all__ = ["Client", "Event", "TarkoError", "library"]

_c_size = ctypes.c_size_t
_c_int32 = ctypes.c_int32
_c_uint8 = ctypes.c_uint8
_c_value_p = ctypes.c_void_p


class _Config(ctypes.Structure):
    _fields_ = [
        ("size", _c_size), ("name_server", ctypes.c_char_p), ("app_id", ctypes.c_char_p),
        ("app_version", ctypes.c_char_p), ("user_id", ctypes.c_char_p),
        ("protocol", ctypes.c_int), ("encrypt", ctypes.c_int), ("region", ctypes.c_char_p),
        ("lobby_name", ctypes.c_char_p), ("lobby_type", _c_uint8),
        ("timeout_ms", ctypes.c_uint32), ("auth_type", _c_uint8),
        ("auth_parameters", ctypes.c_char_p), ("auth_data", ctypes.c_char_p),
        ("auto_rejoin", ctypes.c_int), ("rejoin_attempts", ctypes.c_uint32),
        ("rejoin_backoff_ms", ctypes.c_uint32),
    ]


class _Event(ctypes.Structure):
    _fields_ = [
        ("size", _c_size), ("kind", ctypes.c_int), ("actor", _c_int32), ("code", _c_uint8),
        ("data", ctypes.POINTER(_c_uint8)), ("length", _c_size), ("game_id", ctypes.c_char_p),
        ("return_code", _c_int32), ("message", ctypes.c_char_p), ("value", _c_value_p),
        ("actor_properties", _c_value_p), ("target_actor", _c_int32),
        ("master_client", _c_int32), ("actors", ctypes.POINTER(_c_int32)),
        ("actor_count", _c_size), ("channel", _c_uint8), ("reliable", ctypes.c_int),
        ("internal_", ctypes.c_void_p), ("inactive", ctypes.c_int),
        ("missed_dropped", _c_int32),
    ]


class _RaiseOptions(ctypes.Structure):
    _fields_ = [
        ("size", _c_size), ("code", _c_uint8), ("data", ctypes.POINTER(_c_uint8)),
        ("length", _c_size), ("content", _c_value_p), ("receivers", _c_uint8),
        ("target_actors", ctypes.POINTER(_c_int32)), ("target_count", _c_size),
        ("interest_group", _c_uint8), ("cache", _c_uint8), ("reliable", ctypes.c_int),
        ("channel", _c_uint8),
    ]


class _JoinOptions(ctypes.Structure):
    _fields_ = [
        ("size", _c_size), ("mode", ctypes.c_int), ("game_id", ctypes.c_char_p),
        ("max_players", _c_uint8), ("room_properties", _c_value_p),
        ("actor_properties", _c_value_p), ("expected_properties", _c_value_p),
        ("sql_filter", ctypes.c_char_p), ("matchmaking", _c_uint8),
        ("create_if_none", ctypes.c_int), ("empty_room_ttl", _c_int32),
        ("player_ttl", _c_int32),
    ]


def _load():
    path = os.environ.get("TARKO_CLIENT_LIBRARY") or ctypes.util.find_library("tarko-client")
    lib = ctypes.CDLL(path or "libtarko-client.so.1")
    signatures = {
        "tarko_client_version": (ctypes.c_char_p, []),
        "tarko_client_config_init": (None, [ctypes.POINTER(_Config)]),
        "tarko_client_create": (ctypes.c_void_p, [ctypes.POINTER(_Config)]),
        "tarko_client_destroy": (None, [ctypes.c_void_p]),
        "tarko_client_last_error": (ctypes.c_char_p, [ctypes.c_void_p]),
        "tarko_client_state": (ctypes.c_int, [ctypes.c_void_p]),
        "tarko_client_connect": (ctypes.c_int, [ctypes.c_void_p]),
        "tarko_client_service": (ctypes.c_int, [ctypes.c_void_p]),
        "tarko_client_socket": (ctypes.c_int, [ctypes.c_void_p]),
        "tarko_client_disconnect": (ctypes.c_int, [ctypes.c_void_p]),
        "tarko_client_poll": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_Event)]),
        "tarko_client_event_release": (None, [ctypes.POINTER(_Event)]),
        "tarko_client_user_id": (ctypes.c_char_p, [ctypes.c_void_p]),
        "tarko_client_game_id": (ctypes.c_char_p, [ctypes.c_void_p]),
        "tarko_client_actor_number": (_c_int32, [ctypes.c_void_p]),
        "tarko_join_options_init": (None, [ctypes.POINTER(_JoinOptions)]),
        "tarko_client_join": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_JoinOptions)]),
        "tarko_client_leave": (ctypes.c_int, [ctypes.c_void_p]),
        "tarko_client_leave_inactive": (ctypes.c_int, [ctypes.c_void_p]),
        "tarko_client_rejoin": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
        "tarko_raise_options_init": (None, [ctypes.POINTER(_RaiseOptions)]),
        "tarko_client_raise_event_ex": (ctypes.c_int,
                                        [ctypes.c_void_p, ctypes.POINTER(_RaiseOptions)]),
        "tarko_client_set_room_properties": (ctypes.c_int,
                                             [ctypes.c_void_p, _c_value_p, _c_value_p]),
        "tarko_client_set_actor_properties": (ctypes.c_int, [ctypes.c_void_p, _c_int32,
                                                             _c_value_p, _c_value_p]),
        "tarko_client_change_groups": (ctypes.c_int, [ctypes.c_void_p, ctypes.POINTER(_c_uint8),
                                                      _c_size, ctypes.POINTER(_c_uint8), _c_size]),
        "tarko_client_join_lobby": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p, _c_uint8]),
        "tarko_client_leave_lobby": (ctypes.c_int, [ctypes.c_void_p]),
        "tarko_client_list_games": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_char_p]),
        "tarko_client_lobby_statistics": (ctypes.c_int, [ctypes.c_void_p]),
        "tarko_value_make_null": (_c_value_p, []),
        "tarko_value_make_bool": (_c_value_p, [ctypes.c_int]),
        "tarko_value_make_int32": (_c_value_p, [_c_int32]),
        "tarko_value_make_int64": (_c_value_p, [ctypes.c_int64]),
        "tarko_value_make_double": (_c_value_p, [ctypes.c_double]),
        "tarko_value_make_string": (_c_value_p, [ctypes.c_char_p]),
        "tarko_value_make_bytes": (_c_value_p, [ctypes.POINTER(_c_uint8), _c_size]),
        "tarko_value_make_array": (_c_value_p, []),
        "tarko_value_make_table": (_c_value_p, []),
        "tarko_value_free": (None, [_c_value_p]),
        "tarko_value_array_push": (ctypes.c_int, [_c_value_p, _c_value_p]),
        "tarko_value_table_set": (ctypes.c_int, [_c_value_p, ctypes.c_char_p, _c_value_p]),
        "tarko_value_table_set_byte": (ctypes.c_int, [_c_value_p, _c_uint8, _c_value_p]),
        "tarko_value_kind": (ctypes.c_int, [_c_value_p]),
        "tarko_value_get_bool": (ctypes.c_int, [_c_value_p, ctypes.POINTER(ctypes.c_int)]),
        "tarko_value_get_int64": (ctypes.c_int, [_c_value_p, ctypes.POINTER(ctypes.c_int64)]),
        "tarko_value_get_double": (ctypes.c_int, [_c_value_p, ctypes.POINTER(ctypes.c_double)]),
        "tarko_value_get_string": (ctypes.c_int, [_c_value_p, ctypes.POINTER(ctypes.c_char_p),
                                                  ctypes.POINTER(_c_size)]),
        "tarko_value_get_bytes": (ctypes.c_int, [_c_value_p,
                                                 ctypes.POINTER(ctypes.POINTER(_c_uint8)),
                                                 ctypes.POINTER(_c_size)]),
        "tarko_value_get_custom_code": (ctypes.c_int, [_c_value_p, ctypes.POINTER(_c_uint8)]),
        "tarko_value_array_length": (_c_size, [_c_value_p]),
        "tarko_value_array_get": (_c_value_p, [_c_value_p, _c_size]),
        "tarko_value_table_count": (_c_size, [_c_value_p]),
        "tarko_value_table_entry": (ctypes.c_int, [_c_value_p, _c_size,
                                                   ctypes.POINTER(_c_value_p),
                                                   ctypes.POINTER(_c_value_p)]),
    }
    for name, (result, arguments) in signatures.items():
        function = getattr(lib, name)
        function.restype = result
        function.argtypes = arguments
    return lib


library = _load()

# Value kinds of tarko/client.h.
_NULL, _BOOL, _BYTE, _INT16, _INT32, _INT64, _FLOAT, _DOUBLE = range(8)
_STRING, _BYTES, _ARRAY, _TABLE, _CUSTOM = range(8, 13)
_INT32_RANGE = range(-2**31, 2**31)


class TarkoError(Exception):
    """A call the library refused: `status` is the negative TARKO_ERROR_* code."""

    NULL, ARGUMENT, STATE, ADDRESS, NETWORK, SEND, MEMORY = range(-1, -8, -1)

    def __init__(self, status, text):
        super().__init__(f"{text} (status {status})")
        self.status = status
        self.text = text


class Event:
    """One event, copied out of the library's event (which is released at once)."""

    CONNECTED, JOINED, ACTOR_JOINED, ACTOR_LEFT, CUSTOM, PROPERTIES_CHANGED = range(1, 7)
    ERROR, DISCONNECTED, LEFT, REGIONS, GAME_LIST, LOBBY_STATISTICS = range(7, 13)
    APP_STATISTICS, PROPERTIES_SET, REJOINING, REJOINED, REJOIN_FAILED = range(13, 18)

    def __init__(self, raw):
        self.kind = raw.kind
        self.actor = raw.actor
        self.code = raw.code
        self.data = ctypes.string_at(raw.data, raw.length) if raw.data else None
        self.game_id = raw.game_id.decode("utf-8", "replace")
        self.return_code = raw.return_code
        self.message = raw.message.decode("utf-8", "replace")
        self.value = _from_c(raw.value)
        self.actor_properties = _from_c(raw.actor_properties)
        self.target_actor = raw.target_actor
        self.master_client = raw.master_client
        self.actors = [raw.actors[i] for i in range(raw.actor_count)]
        self.channel = raw.channel
        self.reliable = bool(raw.reliable)
        self.inactive = bool(raw.inactive)
        self.missed_dropped = raw.missed_dropped

    def __repr__(self):
        return (f"Event(kind={self.kind}, actor={self.actor}, code={self.code}, "
                f"return_code={self.return_code}, message={self.message!r})")


def _to_c(value):
    """A new tarko_value for a Python value; the caller frees it."""
    if value is None:
        return library.tarko_value_make_null()
    if isinstance(value, bool):
        return library.tarko_value_make_bool(1 if value else 0)
    if isinstance(value, int):
        if value in _INT32_RANGE:
            return library.tarko_value_make_int32(value)
        return library.tarko_value_make_int64(value)
    if isinstance(value, float):
        return library.tarko_value_make_double(value)
    if isinstance(value, str):
        return library.tarko_value_make_string(value.encode("utf-8"))
    if isinstance(value, (bytes, bytearray)):
        buffer = (_c_uint8 * len(value)).from_buffer_copy(bytes(value))
        return library.tarko_value_make_bytes(buffer, len(value))
    if isinstance(value, (list, tuple)):
        array = library.tarko_value_make_array()
        for item in value:
            _check(library.tarko_value_array_push(array, _to_c(item)), None, "array item")
        return array
    if isinstance(value, dict):
        table = library.tarko_value_make_table()
        for key, item in value.items():
            if isinstance(key, str):
                status = library.tarko_value_table_set(table, key.encode("utf-8"), _to_c(item))
            elif isinstance(key, int) and 0 <= key <= 255:
                status = library.tarko_value_table_set_byte(table, key, _to_c(item))
            else:
                library.tarko_value_free(table)
                raise TypeError(f"table keys are str or int 0..255, not {key!r}")
            _check(status, None, "table entry")
        return table
    raise TypeError(f"no value form for {type(value).__name__}")


def _from_c(handle):
    """The Python form of a tarko_value (None for NULL)."""
    if not handle:
        return None
    kind = library.tarko_value_kind(handle)
    if kind == _BOOL:
        out = ctypes.c_int()
        library.tarko_value_get_bool(handle, ctypes.byref(out))
        return bool(out.value)
    if kind in (_BYTE, _INT16, _INT32, _INT64):
        number = ctypes.c_int64()
        library.tarko_value_get_int64(handle, ctypes.byref(number))
        return number.value
    if kind in (_FLOAT, _DOUBLE):
        real = ctypes.c_double()
        library.tarko_value_get_double(handle, ctypes.byref(real))
        return real.value
    if kind == _STRING:
        text = ctypes.c_char_p()
        length = _c_size()
        library.tarko_value_get_string(handle, ctypes.byref(text), ctypes.byref(length))
        return ctypes.string_at(text, length.value).decode("utf-8", "replace")
    if kind in (_BYTES, _CUSTOM):
        data = ctypes.POINTER(_c_uint8)()
        length = _c_size()
        library.tarko_value_get_bytes(handle, ctypes.byref(data), ctypes.byref(length))
        content = ctypes.string_at(data, length.value) if length.value else b""
        if kind == _BYTES:
            return content
        code = _c_uint8()
        library.tarko_value_get_custom_code(handle, ctypes.byref(code))
        return (code.value, content)
    if kind == _ARRAY:
        return [_from_c(library.tarko_value_array_get(handle, i))
                for i in range(library.tarko_value_array_length(handle))]
    if kind == _TABLE:
        table = {}
        for i in range(library.tarko_value_table_count(handle)):
            key = _c_value_p()
            item = _c_value_p()
            library.tarko_value_table_entry(handle, i, ctypes.byref(key), ctypes.byref(item))
            python_key = _from_c(key.value)
            if isinstance(python_key, list):
                python_key = tuple(python_key)
            if isinstance(python_key, dict):
                continue  # a table as a key has no Python form
            table[python_key] = _from_c(item.value)
        return table
    return None


def _check(status, client, what):
    if status < 0:
        text = library.tarko_client_last_error(client).decode("utf-8", "replace") if client \
            else what
        raise TarkoError(status, text)
    return status


class _CValue:
    """A tarko_value made from a Python value for one call, freed after it."""

    def __init__(self, value):
        self.handle = _to_c(value) if value is not None else None

    def __enter__(self):
        return self.handle

    def __exit__(self, *_):
        if self.handle:
            library.tarko_value_free(self.handle)


def _text(value):
    return value.encode("utf-8") if value is not None else None


class Client:
    """One player: the road from the name server into rooms, as tarko_client."""

    IDLE, CONNECTING, LOBBY, JOINING, IN_ROOM, LEAVING, REJOINING = range(7)
    OTHERS, ALL, MASTER = range(3)
    JOIN_OR_CREATE, JOIN_EXISTING, JOIN_CREATE, JOIN_RANDOM = range(4)
    JOIN_REJOIN_ONLY, JOIN_REJOIN_OR_JOIN = 4, 5

    def __init__(self, name_server, app_id, user_id=None, app_version=None, protocol=18,
                 encrypt=False, region=None, lobby_name=None, lobby_type=0, timeout_ms=0,
                 auth_type=0, auth_parameters=None, auth_data=None, auto_rejoin=False,
                 rejoin_attempts=0, rejoin_backoff_ms=0):
        config = _Config()
        library.tarko_client_config_init(ctypes.byref(config))
        # The library copies the strings; these keep them alive until it has.
        self._strings = [_text(s) for s in (name_server, app_id, app_version, user_id, region,
                                            lobby_name, auth_parameters, auth_data)]
        (config.name_server, config.app_id, config.app_version, config.user_id, config.region,
         config.lobby_name, config.auth_parameters, config.auth_data) = self._strings
        config.auth_type = auth_type
        config.protocol = protocol
        config.encrypt = 1 if encrypt else 0
        config.lobby_type = lobby_type
        config.timeout_ms = timeout_ms
        config.auto_rejoin = 1 if auto_rejoin else 0
        config.rejoin_attempts = rejoin_attempts
        config.rejoin_backoff_ms = rejoin_backoff_ms
        self._handle = library.tarko_client_create(ctypes.byref(config))
        if not self._handle:
            raise TarkoError(TarkoError.ARGUMENT,
                             library.tarko_client_last_error(None).decode("utf-8", "replace"))

    def close(self):
        """Ends any connection and frees the client."""
        if self._handle:
            library.tarko_client_destroy(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()

    def __del__(self):
        self.close()

    def _call(self, status, what):
        return _check(status, self._handle, what)

    def connect(self):
        self._call(library.tarko_client_connect(self._handle), "connect")

    def service(self):
        self._call(library.tarko_client_service(self._handle), "service")

    def disconnect(self):
        self._call(library.tarko_client_disconnect(self._handle), "disconnect")

    def events(self):
        """Takes every waiting event, in order."""
        taken = []
        raw = _Event()
        raw.size = ctypes.sizeof(_Event)
        while self._call(library.tarko_client_poll(self._handle, ctypes.byref(raw)), "poll") == 1:
            try:
                taken.append(Event(raw))
            finally:
                library.tarko_client_event_release(ctypes.byref(raw))
        return taken

    @property
    def state(self):
        return library.tarko_client_state(self._handle)

    @property
    def socket(self):
        return library.tarko_client_socket(self._handle)

    @property
    def user_id(self):
        return library.tarko_client_user_id(self._handle).decode("utf-8", "replace")

    @property
    def game_id(self):
        return library.tarko_client_game_id(self._handle).decode("utf-8", "replace")

    @property
    def actor_number(self):
        return library.tarko_client_actor_number(self._handle)

    def join(self, mode=JOIN_OR_CREATE, game_id=None, max_players=0, room_properties=None,
             actor_properties=None, expected_properties=None, sql_filter=None, matchmaking=0,
             create_if_none=False, empty_room_ttl=0, player_ttl=0):
        options = _JoinOptions()
        library.tarko_join_options_init(ctypes.byref(options))
        options.mode = mode
        options.game_id = _text(game_id)
        options.max_players = max_players
        options.sql_filter = _text(sql_filter)
        options.matchmaking = matchmaking
        options.create_if_none = 1 if create_if_none else 0
        options.empty_room_ttl = empty_room_ttl
        options.player_ttl = player_ttl
        with _CValue(room_properties) as room, _CValue(actor_properties) as actor, \
                _CValue(expected_properties) as expected:
            options.room_properties = room
            options.actor_properties = actor
            options.expected_properties = expected
            self._call(library.tarko_client_join(self._handle, ctypes.byref(options)), "join")

    def join_or_create(self, game_id, max_players=0):
        self.join(Client.JOIN_OR_CREATE, game_id, max_players)

    def join_random(self, sql_filter=None):
        self.join(Client.JOIN_RANDOM, sql_filter=sql_filter)

    def leave(self, inactive=False):
        """With `inactive` the actor keeps its seat for the room's player TTL."""
        if inactive:
            self._call(library.tarko_client_leave_inactive(self._handle), "leave")
        else:
            self._call(library.tarko_client_leave(self._handle), "leave")

    def rejoin(self, game_id):
        """Back into the actor this user kept in `game_id`: Event.REJOINED."""
        self._call(library.tarko_client_rejoin(self._handle, _text(game_id)), "rejoin")

    def raise_event(self, code, content=b"", receivers=OTHERS, reliable=True, targets=None,
                    interest_group=0, cache=0, channel=0):
        """Raises event `code`; bytes travel as bytes, anything else as a value."""
        options = _RaiseOptions()
        library.tarko_raise_options_init(ctypes.byref(options))
        options.code = code
        options.receivers = receivers
        options.reliable = 1 if reliable else 0
        options.interest_group = interest_group
        options.cache = cache
        options.channel = channel
        if targets is not None:
            array = (_c_int32 * len(targets))(*targets)
            options.target_actors = array
            options.target_count = len(targets)
        if isinstance(content, (bytes, bytearray)):
            data = (_c_uint8 * max(len(content), 1)).from_buffer_copy(bytes(content) or b"\0")
            options.data = data
            options.length = len(content)
            self._call(library.tarko_client_raise_event_ex(self._handle, ctypes.byref(options)),
                       "raise_event")
            return
        with _CValue(content) as value:
            options.content = value
            self._call(library.tarko_client_raise_event_ex(self._handle, ctypes.byref(options)),
                       "raise_event")

    def set_room_properties(self, properties, expected=None):
        with _CValue(properties) as changes, _CValue(expected) as before:
            self._call(library.tarko_client_set_room_properties(self._handle, changes, before),
                       "set_room_properties")

    def set_actor_properties(self, actor, properties, expected=None):
        with _CValue(properties) as changes, _CValue(expected) as before:
            self._call(library.tarko_client_set_actor_properties(self._handle, actor, changes,
                                                                 before),
                       "set_actor_properties")

    def change_groups(self, remove=None, add=None):
        """None leaves the groups alone; an empty list means every group."""
        def groups(items):
            if items is None:
                return None, 0
            return (_c_uint8 * max(len(items), 1))(*items), len(items)
        removed, removed_count = groups(remove)
        added, added_count = groups(add)
        self._call(library.tarko_client_change_groups(self._handle, removed, removed_count, added,
                                                      added_count),
                   "change_groups")

    def join_lobby(self, name="", lobby_type=0):
        self._call(library.tarko_client_join_lobby(self._handle, _text(name), lobby_type),
                   "join_lobby")

    def leave_lobby(self):
        self._call(library.tarko_client_leave_lobby(self._handle), "leave_lobby")

    def list_games(self, sql_filter):
        self._call(library.tarko_client_list_games(self._handle, _text(sql_filter)), "list_games")

    def lobby_statistics(self):
        self._call(library.tarko_client_lobby_statistics(self._handle), "lobby_statistics")
