/*
 * Keeps a room's state in two stores, typed fields for the byte keys it knows and a hashtable for
 * custom keys, and reads, compares and changes both through one key space. For admission, can_join
 * only checks, reserve_place holds a place and make_actor assigns a number; remove_peer undoes the
 * last and may hand on the master role. Changes leave through notify_changed, to the lobby and as
 * records to other processes. The game owns a share of its lobby because even the destructor still
 * works through it.
 */
#include "server/world/game.hpp"

#include <algorithm>

#include "ser/hashtable_bounds.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/lobby.hpp"
#include "server/world/peer.hpp"

namespace server {

using tarko::ser::Hashtable;
using tarko::ser::HashtablePtr;
using tarko::ser::Value;

namespace {

// Only a key of exactly this type can name a well-known field: 255 held as a 32-bit integer is an
// ordinary custom key.
const std::uint8_t* byte_key(const Value& key) {
    return key.get_if<std::uint8_t>();
}

// The type must match as well as the value: with max_players at 4, a 32-bit 4 compares unequal.
template <class T>
bool holds_equal(const Value& value, const T& field) {
    const auto* held = value.get_if<T>();
    return held != nullptr && *held == field;
}

}  // namespace

// The address is kept as a view, so the text behind it must outlive the game.
Game::Game(std::shared_ptr<Lobby> owner, std::string game_id, std::string_view resolved_address)
    : lobby(std::move(owner)), id(std::move(game_id)), address(resolved_address) {}

// Runs once the last shared owner is gone, so shared_from_this can no longer be used and the lobby
// gets a plain reference.
Game::~Game() {
    if (is_visible)
        lobby->notify_game_removed(*this);
    // By now weak pointers to this game have expired. The expiry test spares a live game that has
    // since been registered under the same id.
    auto& games_of_app = lobby->app->games;
    if (const auto it = games_of_app.find(id); it != games_of_app.end() && it->second.expired())
        games_of_app.erase(it);
    std::erase_if(lobby->games, [](const std::weak_ptr<Game>& game) { return game.expired(); });
    ServerContext& manager = server_manager();
    manager.broadcast(removed_record(), true, true);
    manager.logger().info("Game '{}' in app '{}' is being deleted", id, lobby->app->app_id);
}

ServerContext& Game::server_manager() const {
    return lobby->app->server_manager;
}

const Value* Game::find_property(const Value& key) const {
    const auto it = custom_properties.find(key);
    return it != custom_properties.end() ? &it->second : nullptr;
}

// Numbers handed out by make_actor start at 1, so looking up 0 finds none of them. The pointer
// stays valid until that actor is removed, since list nodes do not move.
Actor* Game::find_actor(std::int32_t actor_id) {
    for (auto& actor : actors) {
        if (actor.actor_id == actor_id)
            return &actor;
    }
    return nullptr;
}

Value Game::property(const Value& key) const {
    if (const auto* code = byte_key(key)) {
        switch (*code) {
            case game_keys::kMaxPlayers:
                return Value(max_players);
            case game_keys::kIsVisible:
                return Value(is_visible);
            case game_keys::kIsOpen:
                return Value(is_open);
            case game_keys::kPlayerCount:
                return Value(static_cast<std::uint8_t>(player_count()));
            case game_keys::kLobbyPropertyNames:
                return Value(lobby_property_names);
            case game_keys::kMasterClientId:
                return Value(master_client_id);
            case game_keys::kPlayerTtl:
                return Value(player_ttl);
            case game_keys::kEmptyRoomTtl:
                return Value(empty_room_ttl);
            default:
                break;
        }
    }
    // Byte keys without a case above also end up here, among the custom properties.
    const auto* value = find_property(key);
    return value ? *value : Value();
}

HashtablePtr Game::properties(bool well_known_only) const {
    auto table = tarko::ser::make_hashtable();
    if (!well_known_only)
        *table = custom_properties;
    // Written after the custom properties were copied in, so a field wins over an entry with the
    // same key.
    auto& t = *table;
    t[Value(game_keys::kMaxPlayers)] = Value(max_players);
    t[Value(game_keys::kIsVisible)] = Value(is_visible);
    t[Value(game_keys::kIsOpen)] = Value(is_open);
    t[Value(game_keys::kPlayerTtl)] = Value(player_ttl);
    t[Value(game_keys::kEmptyRoomTtl)] = Value(empty_room_ttl);
    t[Value(game_keys::kMasterClientId)] = Value(master_client_id);
    t[Value(game_keys::kLobbyPropertyNames)] = Value(lobby_property_names);
    t[Value(game_keys::kPlayerCount)] = Value(static_cast<std::uint8_t>(player_count()));
    return table;
}

HashtablePtr Game::lobby_properties() const {
    auto table = tarko::ser::make_hashtable();
    auto& t = *table;
    t[Value(game_keys::kPlayerCount)] = Value(static_cast<std::uint8_t>(player_count()));
    t[Value(game_keys::kIsOpen)] = Value(is_open);
    t[Value(game_keys::kMaxPlayers)] = Value(max_players);
    // A published name with no custom value is left out rather than listed as null.
    for (const auto& name : lobby_property_names) {
        Value key(name);
        if (const auto* value = find_property(key))
            t[std::move(key)] = *value;
    }
    return table;
}

// All entries must match, so an empty table matches every game. Well-known keys are compared with
// their fields and never reach the custom lookup.
bool Game::matches(const Hashtable& expected) const {
    for (const auto& [key, value] : expected) {
        if (const auto* code = byte_key(key)) {
            bool well_known = true;
            bool equal = false;
            switch (*code) {
                case game_keys::kMaxPlayers:
                    equal = holds_equal(value, max_players);
                    break;
                case game_keys::kIsVisible:
                    equal = holds_equal(value, is_visible);
                    break;
                case game_keys::kIsOpen:
                    equal = holds_equal(value, is_open);
                    break;
                case game_keys::kPlayerTtl:
                    equal = holds_equal(value, player_ttl);
                    break;
                case game_keys::kEmptyRoomTtl:
                    equal = holds_equal(value, empty_room_ttl);
                    break;
                case game_keys::kMasterClientId:
                    equal = holds_equal(value, master_client_id);
                    break;
                case game_keys::kLobbyPropertyNames:
                    equal = holds_equal(value, lobby_property_names);
                    break;
                default:
                    well_known = false;
                    break;
            }
            if (well_known) {
                if (!equal)
                    return false;
                continue;
            }
        }
        const auto* stored = find_property(key);
        if (stored == nullptr) {
            if (!(value.is_null() && (flags & game_flags::kDeleteNullProperties) != 0))
                return false;
        } else if (!(*stored == value)) {
            return false;
        }
    }
    return true;
}

JoinCheck Game::can_join(std::string_view user_id) const {
    if (!exists)
        return {return_code::kGameDoesNotExist, "Game does not exist"};
    if (!is_open)
        return {return_code::kGameClosed, "Game is closed"};
    if (max_players != 0) {
        // A user who already has a place is counted in expected_users and must not be counted
        // twice. With max_players 4, two players and two kept places, one of those users needs 2 +
        // 2 + 0 = 4 and passes, while a stranger needs 2 + 2 + 1 = 5 and is refused.
        const bool expected = expected_users.contains(std::string(user_id));
        const std::size_t newcomer = expected ? 0 : 1;
        const std::size_t needed = player_count() + expected_users.size() + newcomer;
        const auto per_game = lobby->app->settings.max_peers_per_game;
        if (needed > max_players || (per_game != 0 && needed > per_game))
            return {return_code::kGameFull, "Game is full"};
        if (player_count() + newcomer > static_cast<std::size_t>(kMaxActorNumber))
            return {return_code::kNoActorNumberLeft, "Game is full"};
    }
    if ((flags & game_flags::kCheckUserOnJoin) != 0) {
        // Actors whose client is gone are passed over, so a user can rejoin before the old actor
        // has been swept out.
        for (const auto& actor : actors) {
            const auto peer = actor.peer.lock();
            if (peer && peer->persistent && peer->persistent->user_id == user_id)
                return {return_code::kGameAlreadyJoined, "Game already joined"};
        }
    }
    return {};
}

void Game::reserve_place(const std::string& user_id) {
    // A repeated reservation changes nothing: the user keeps the earlier position in the queue.
    if (!expected_users.insert(user_id).second)
        return;
    // Places taken in this process leave names behind: drop them before
    // they outnumber the live ones.
    if (reservation_order.size() >= 2 * expected_users.size() + 32) {
        // The new user is already in expected_users here. With 10 users expected, the sweep runs
        // once the queue holds 52 names, so its cost is spread over many reservations.
        std::erase_if(reservation_order,
                      [&](const std::string& user) { return !expected_users.contains(user); });
    }
    reservation_order.push_back(user_id);
}

void Game::release_oldest_places(std::size_t count) {
    while (count > 0 && !reservation_order.empty()) {
        // Moved out before the pop, which destroys the queue's own copy.
        const std::string user = std::move(reservation_order.front());
        reservation_order.pop_front();
        // Only a name that still held a place uses up the count. With the queue A, B, C, A's place
        // already taken and a count of 1, A is dropped for free, B is released and C stays.
        if (expected_users.erase(user) != 0)
            --count;
    }
}

Actor* Game::make_actor(const std::shared_ptr<Peer>& peer) {
    if (!peer || !peer->persistent)
        return nullptr;
    // Scans the actor list itself, so a number becomes free as soon as its actor is erased.
    const auto in_use = [&](std::int32_t number) {
        return std::any_of(actors.begin(), actors.end(),
                           [&](const Actor& actor) { return actor.actor_id == number; });
    };
    // At most one full round: the starting number may be 0 (no actor yet),
    // which the search itself never comes back to.
    std::int32_t number = last_actor_number;
    bool found = false;
    for (std::int32_t tries = 0; tries < kMaxActorNumber; ++tries) {
        // Continues after the last number given instead of taking the lowest free one, so a
        // departed actor's number is not reused at once. After 7 comes 8, or 9 if 8 is in use;
        // after 254 the search wraps to 1.
        number = number >= kMaxActorNumber || number < 0 ? 1 : number + 1;
        if (!in_use(number)) {
            found = true;
            break;
        }
    }
    if (!found)
        return nullptr;
    // Stored only on success, so a failed search leaves the numbering as it was.
    last_actor_number = number;

    // Appending keeps the list in joining order, which remove_peer relies on when it picks a new
    // master client.
    Actor& actor = actors.emplace_back();
    actor.peer = peer;
    actor.actor_id = number;
    actor.interest_groups.set(0);
    if ((flags & game_flags::kPublishUserId) != 0)
        actor.props[Value(actor_keys::kUserId)] = Value(peer->persistent->user_id);
    return &actor;
}

bool Game::remove_peer(const Peer& peer) {
    bool removed_any = false;
    std::int32_t removed_number = 0;
    for (auto it = actors.begin(); it != actors.end();) {
        // The lock keeps the owner alive while it is compared. An actor whose owner is gone is
        // erased here without counting as a removal, so a scan that meets only such actors returns
        // false.
        const auto owner = it->peer.lock();
        if (!owner) {
            it = actors.erase(it);
            continue;
        }
        if (owner.get() != &peer) {
            ++it;
            continue;
        }
        removed_any = true;
        removed_number = it->actor_id;
        // Must happen before the actor is erased, while its number is at hand. Without the flag
        // the events stay cached for later joiners.
        if ((flags & game_flags::kRemoveCacheOnLeave) != 0 && removed_number != 0) {
            event_cache.remove_if(
                [&](const Event& event) { return event.sender == removed_number; });
        }
        // The scan starts over and ends only when no actor of this peer is left, so a peer with
        // several actors loses them all.
        actors.erase(it);
        it = actors.begin();
    }
    if (!removed_any)
        return false;

    // Announced after the erasing, so the player count sent out no longer includes the removed
    // actors.
    notify_changed();
    // The front actor is the one that has been in the game longest.
    if (!actors.empty() && removed_number == master_client_id)
        master_client_id = actors.front().actor_id;
    // The callback does nothing when run; the shared pointer it captures is what keeps the empty
    // game alive while it is scheduled.
    if (actors.empty() && empty_room_ttl > 0)
        server_manager().schedule(empty_room_ttl, [keep = shared_from_this()] {});
    return true;
}

bool Game::set_properties(const Hashtable& changes) {
    // Custom keys first, whole or not at all, so that a refused change
    // leaves the well-known fields untouched too.
    tarko::ser::TableEdit edit(custom_properties);
    // Byte keys are passed over in this pass, which keeps them out of the custom table; the second
    // pass handles them.
    for (const auto& [key, value] : changes) {
        if (key.is_null()) {
            if ((flags & game_flags::kDeleteNullProperties) != 0)
                edit.erase(key);
        } else if (byte_key(key) == nullptr && !edit.assign(key, value)) {
            edit.undo();
            return false;
        }
    }
    const bool was_visible = is_visible;
    bool listed_change = false;
    // Nothing can be refused from here on. A value of the wrong type is ignored and leaves its
    // field unchanged, for example a 32-bit integer sent for max_players.
    for (const auto& [key, value] : changes) {
        const auto* code = byte_key(key);
        if (code == nullptr)
            continue;
        switch (*code) {
            case game_keys::kEmptyRoomTtl:
                if (const auto* v = value.get_if<std::int32_t>())
                    empty_room_ttl = *v;
                break;
            case game_keys::kPlayerTtl:
                if (const auto* v = value.get_if<std::int32_t>())
                    player_ttl = *v;
                break;
            // Takes effect only if the application's settings allow changing the master client;
            // otherwise the request is dropped while the rest of the change still applies.
            case game_keys::kMasterClientId:
                if (const auto* v = value.get_if<std::int32_t>();
                    v && lobby->app->settings.allow_change_master)
                    master_client_id = *v;
                break;
            case game_keys::kLobbyPropertyNames:
                if (const auto* v = value.get_if<std::vector<std::string>>()) {
                    lobby_property_names = *v;
                    // Marks a change to what lobby_properties shows. The two TTLs and the master
                    // client are absent from that table and do not set the flag.
                    listed_change = true;
                }
                break;
            case game_keys::kIsOpen:
                if (const auto* v = value.get_if<bool>()) {
                    is_open = *v;
                    listed_change = true;
                }
                break;
            case game_keys::kIsVisible:
                if (const auto* v = value.get_if<bool>())
                    is_visible = *v;
                break;
            case game_keys::kMaxPlayers:
                if (const auto* v = value.get_if<std::uint8_t>()) {
                    max_players = *v;
                    listed_change = true;
                }
                break;
            default:
                break;
        }
    }
    // Needed because notify_changed skips the lobby for a hidden game, which would leave the old
    // listing standing.
    if (was_visible && !is_visible)
        lobby->notify_game_removed(*this);
    if (listed_change)
        notify_changed();
    return true;
}

// Needs a game owned by a shared pointer, so it must not be called from the constructor or
// destructor. A hidden game is still reported to the other processes.
void Game::notify_changed() {
    if (is_visible)
        lobby->notify_game_changed(shared_from_this());
    server_manager().broadcast(update_record(), true, true);
}

// Writes the identity by which a receiving process finds its copy. It compares all six values, so
// leaving one out or changing its type can make the lookup miss the game.
void Game::mirror_record(tarko::ser::EventMessage& message) const {
    auto& p = message.parameters;
    p[param::kGameId] = Value(id);
    p[param::kAddress] = Value(address);
    p[param::kLobbyName] = Value(lobby->name);
    p[param::kLobbyType] = Value(lobby->type);
    p[param::kApplicationId] = Value(lobby->app->app_id);
    p[param::kAppVersion] = Value(lobby->app->app_version);
}

tarko::ser::EventMessage Game::update_record() const {
    tarko::ser::EventMessage message;
    message.code = kGameUpdateKind;
    mirror_record(message);
    // The receiver takes the player count from this table as its remote player count and applies
    // the table through set_properties.
    message.parameters[param::kGameProperties] = Value(lobby_properties());
    return message;
}

// Carries the identity alone and reads only members, so the destructor can still build it.
tarko::ser::EventMessage Game::removed_record() const {
    tarko::ser::EventMessage message;
    message.code = kGameRemovedKind;
    mirror_record(message);
    return message;
}

}  // namespace server
