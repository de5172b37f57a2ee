#pragma once
// A game (room) in a lobby: its well-known properties held in fields, custom
// properties, actors with their numbers, and the admission rules. Shared by
// the game-server clients in it, reservations, the empty-room timer and the
// IPC mirror; deleted (and announced) when the last of them lets go.

#include <bitset>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "ser/value.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/world/event.hpp"
#include "server/world/event_cache.hpp"
#include "storage/lobby_games.hpp"

namespace server {

class Lobby;
class Peer;
class ServerContext;

// Game flags, set by the join request that opens the game.
namespace game_flags {
inline constexpr std::uint8_t kCheckUserOnJoin = 0x01;
inline constexpr std::uint8_t kRemoveCacheOnLeave = 0x02;
inline constexpr std::uint8_t kSuppressRoomEvents = 0x04;
inline constexpr std::uint8_t kPublishUserId = 0x08;
inline constexpr std::uint8_t kDeleteNullProperties = 0x10;
inline constexpr std::uint8_t kBroadcastPropsToAll = 0x20;
inline constexpr std::uint8_t kNoActorPropsOnJoin = 0x40;
// With any of these a departing actor's cached events go with it.
inline constexpr std::uint8_t kDropCacheOfDeparted = 0xF1 | kRemoveCacheOnLeave;
}  // namespace game_flags

inline constexpr std::int32_t kMaxActorNumber = 254;

// The events a player misses while its actor is inactive: the reliable
// events addressed to it, in the order they were raised, within a count and
// a byte bound; beyond either the oldest go.
class MissedEvents {
public:
    MissedEvents(std::size_t max_events, std::size_t max_bytes)
        : max_events_(max_events), max_bytes_(max_bytes) {}

    // Keeps `event`, which takes `bytes` encoded; drops the oldest to make
    // room. An event larger than the whole bound is dropped itself.
    void keep(const Event& event, std::size_t bytes);
    const std::deque<Event>& events() const { return events_; }
    bool empty() const { return events_.empty(); }
    // The oldest kept event, and its removal once it went out.
    const Event& front() const { return events_.front(); }
    void pop_front();
    // Keeps the events of `later`, raised after these, as if each had been
    // kept here, and takes over its count of drops.
    void keep_all(MissedEvents&& later);
    std::size_t bytes() const { return bytes_; }
    // How many were dropped to keep within the bounds.
    std::uint32_t dropped() const { return dropped_; }

private:
    std::size_t max_events_;
    std::size_t max_bytes_;
    std::deque<Event> events_;
    std::deque<std::size_t> sizes_;
    std::size_t bytes_ = 0;
    std::uint32_t dropped_ = 0;
};

// A reliable event sent to an actor's client, and where the transport put
// it: the last command of its message on its channel.
struct SentEvent {
    Event event;
    std::uint8_t channel = 0;
    std::uint32_t seq = 0;
};

// The seat an actor keeps while its player is away (the game's player TTL).
struct InactiveSeat {
    std::int64_t since_ms = 0;
    // When it expires on the host's clock; -1: while the game lives.
    std::int64_t until_ms = -1;
    // Tells this stay inactive from an earlier one, for its expiry task.
    std::uint64_t stay = 0;
    MissedEvents missed;
    // The event cache's next sequence number when the player went: events
    // cached from then on are in `missed`, and a rejoin floods the cache
    // only up to here so that none comes twice.
    std::uint64_t cache_end = 0;
};

struct Actor {
    // Gone when the client left; a dead actor goes at the next removal scan
    // (an inactive one stays: its player may come back).
    std::weak_ptr<Peer> peer;
    std::int32_t actor_id = 0;
    // The user it plays for, as the client's record named it at entry.
    std::string user_id;
    tarko::ser::Hashtable props;
    std::bitset<256> interest_groups;
    // Set while the player is away and its seat kept.
    std::optional<InactiveSeat> inactive;
    // Set from a rejoin until the rejoiner has had the cache and then what
    // it missed: the reliable events raised meanwhile join the end of it, so
    // that they reach the player after the older ones.
    std::optional<MissedEvents> catching_up;
    // In a game with a player TTL, the reliable events sent to its client
    // that the client may not have acknowledged yet: when the connection
    // ends or another one takes the actor over, those it did not
    // acknowledge are missed too.
    std::deque<SentEvent> unacknowledged;

    bool active() const { return !inactive.has_value(); }
};

// What removing an actor did: whether there was one, and the master client
// that took over from it.
struct ActorRemoval {
    bool removed = false;
    std::optional<std::int32_t> new_master;
};

// A refusal of the join admission (return code and text), or 0.
struct JoinCheck {
    std::int16_t return_code = 0;
    std::string_view message;
    bool ok() const { return return_code == 0; }
};

// The IPC mirror record kinds a game sends.
inline constexpr std::uint8_t kGameUpdateKind = 0;
inline constexpr std::uint8_t kGameRemovedKind = 1;

// Parameters of a game update besides the game's identity and its property
// table (param::kGameProperties): what another process needs to answer
// matchmaking, joins and find-friends for the game as its host would.
namespace mirror_param {
inline constexpr std::uint8_t kFlags = 1;        // byte: the game flags
inline constexpr std::uint8_t kSeatedUsers = 2;  // string[]: user ids of the actors
}  // namespace mirror_param

// What the client that opens a game sets for it.
struct GameOptions {
    std::optional<std::int32_t> player_ttl;
    std::optional<std::int32_t> empty_room_ttl;
    // The whole flags byte, then single flags switched on or off.
    std::optional<std::int32_t> game_flags;
    std::optional<bool> check_user_on_join;
    std::optional<bool> suppress_room_events;
    std::optional<bool> publish_user_id;
};

// The game is also the row an SQL lobby's query table reads.
class Game : public LobbyGameView, public std::enable_shared_from_this<Game> {
public:
    Game(std::shared_ptr<Lobby> owner, std::string game_id, std::string_view resolved_address);
    Game(const Game&) = delete;
    Game& operator=(const Game&) = delete;
    ~Game();

    ServerContext& server_manager() const;

    std::string_view game_id() const override { return id; }
    // The custom property under `key`, or null when absent.
    const tarko::ser::Value* find_property(const tarko::ser::Value& key) const override;

    // Actors plus the players of a mirrored game in another process.
    std::size_t player_count() const { return remote_player_count + actors.size(); }
    Actor* find_actor(std::int32_t actor_id);

    // A well-known key gives its field, another key the custom value; null
    // when absent.
    tarko::ser::Value property(const tarko::ser::Value& key) const;
    // Custom properties (unless `well_known_only`), then the well-known keys.
    tarko::ser::HashtablePtr properties(bool well_known_only) const;
    // What lobby listings see: player count, open, max players and the
    // published custom properties.
    tarko::ser::HashtablePtr lobby_properties() const;

    bool matches(const tarko::ser::Hashtable& expected) const;
    JoinCheck can_join(std::string_view user_id) const;
    // Keeps a place for a user the master sends here (in `expected_users`).
    void reserve_place(const std::string& user_id);
    // A game hosted by another process reported `count` more players: the
    // places kept longest are taken as theirs. That process takes its
    // players out of its own copy of the reservations, never out of this
    // one, so without this every place ever kept here would stay kept and
    // the game would turn players away as full long before it is.
    void release_oldest_places(std::size_t count);
    // Takes the player count the host reported (a byte), releasing the
    // places of the players that arrived there.
    void take_remote_player_count(const tarko::ser::Value& reported);

    // The first client opens the game here with its options: from now on
    // this process hosts it and tells the others of every change.
    void open(const GameOptions& options);
    // A new actor for `peer` (which must be authenticated), appended to the
    // actors; null when the peer has no record or no actor number is free.
    // Nobody hears of it until `seat`.
    Actor* make_actor(const std::shared_ptr<Peer>& peer);
    // The actor made last entered for good: its reservation is used up and
    // the lobby and the other processes hear of it.
    void seat(const Actor& actor);
    // Takes back an actor whose entry was refused after `make_actor`;
    // nobody heard of it.
    void unmake_actor(const Actor& actor);
    // Removes the actors of `peer` (and dead ones met on the way). False when
    // `peer` had none. May schedule the empty-room timer.
    bool remove_peer(const Peer& peer);

    // The actor of `user_id`, active or inactive; null when it has none.
    Actor* seat_of(std::string_view user_id);
    // Whether `user_id` has an actor here or, for a game hosted elsewhere,
    // its host reported one.
    bool holds_seat(std::string_view user_id);
    // The player of `actor` went away without leaving for good: the actor
    // keeps its number, properties, groups and seat for `player_ttl` (-1:
    // while the game lives) and collects what it misses in a backlog of the
    // given bounds. A master client hands the role to the first active
    // actor. Returns the new master client when it changed.
    std::optional<std::int32_t> deactivate(Actor& actor, std::int64_t now_ms,
                                           std::size_t backlog_events, std::size_t backlog_bytes);
    // The player of the inactive `actor` is back on `peer`: the actor is
    // active again; what it missed is returned (and no longer kept).
    MissedEvents reactivate(Actor& actor, const std::shared_ptr<Peer>& peer);
    // Another connection of the same player takes over the active `actor`.
    void take_over(Actor& actor, const std::shared_ptr<Peer>& peer);
    // Removes the actor `actor_id` for good (an inactive one whose time
    // passed): its cached events go as on any leave, and the user is
    // remembered as expired for a while.
    ActorRemoval expire_actor(std::int32_t actor_id);
    // Whether `user_id`'s inactive actor expired lately.
    bool expired_lately(std::string_view user_id) const;
    std::size_t inactive_count() const;
    // Applies a property change. False, changing nothing, when the change
    // would crowd too many custom keys into one bucket of the table.
    [[nodiscard]] bool set_properties(const tarko::ser::Hashtable& changes);
    // Tells the lobby's listeners (when visible) and, when this process
    // hosts the game, the other processes.
    void notify_changed();

    // Takes over the state another process reported for the game it hosts
    // (a game update record): the properties, flags, seated users and
    // player count. Tells the lobby's listeners what their view lost or
    // gained; nothing goes to other processes (the record itself travels
    // on). False when the custom properties did not fit (the rest is taken).
    bool take_mirrored_state(const tarko::ser::EventMessage& record);
    // This process opened the game; otherwise it is a reservation of this
    // process's master server or the mirror of a game hosted elsewhere.
    bool hosted_here() const { return hosted_here_; }

    // The whole state of the game for the other processes.
    tarko::ser::EventMessage update_record() const;
    tarko::ser::EventMessage removed_record() const;

    std::shared_ptr<Lobby> lobby;
    std::string id;
    std::string_view address;
    std::uint8_t flags = game_flags::kCheckUserOnJoin | game_flags::kRemoveCacheOnLeave;
    bool exists = false;
    bool is_open = true;
    bool is_visible = true;
    std::int32_t player_ttl = 0;
    std::int32_t empty_room_ttl = 0;
    std::uint8_t max_players = 0;
    std::int32_t master_client_id = 1;
    std::int32_t last_actor_number = 0;
    std::unordered_set<std::string> expected_users;
    // The users of `expected_users` in the order their places were kept;
    // may also name users whose place was taken since.
    std::deque<std::string> reservation_order;
    tarko::ser::Hashtable custom_properties;
    std::vector<std::string> lobby_property_names;
    EventCache event_cache;
    // The full cache was reported; reset when it has room again.
    bool event_cache_full_reported = false;
    std::list<Actor> actors;
    std::uint8_t remote_player_count = 0;
    // The users whose inactive actors expired, newest last; at most
    // kRememberedExpiries.
    std::deque<std::string> expired_users;
    static constexpr std::size_t kRememberedExpiries = 64;
    // The user ids of the actors of a game hosted in another process, as it
    // reported them.
    std::vector<std::string> remote_users;

private:
    void mirror_record(tarko::ser::EventMessage& message) const;
    // Tells the listeners what changed in their view: the game was visible
    // before (`was_visible`), what they list of it changed.
    void tell_listeners(bool was_visible, bool listed_changed);

    bool hosted_here_ = false;
};

}  // namespace server
