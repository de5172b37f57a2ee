#include "server/world/game.hpp"

#include <algorithm>

#include "ser/hashtable_bounds.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/game_properties.hpp"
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

}  // namespace

// The address is kept as a view, so the text behind it must outlive the game.
Game::Game(std::shared_ptr<Lobby> owner, std::string game_id, std::string_view resolved_address)
    : lobby(std::move(owner)), id(std::move(game_id)), address(resolved_address) {}

Game::~Game() {
    if (is_visible)
        lobby->notify_game_removed(*this);
    auto& games_of_app = lobby->app->games;
    if (const auto it = games_of_app.find(id); it != games_of_app.end() && it->second.expired())
        games_of_app.erase(it);
    std::erase_if(lobby->games, [](const std::weak_ptr<Game>& game) { return game.expired(); });
    ServerContext& manager = server_manager();
    if (hosted_here_)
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
    if (const auto* known = well_known_property(key))
        return known->read(*this);
    const auto* value = find_property(key);
    return value ? *value : Value();
}

HashtablePtr Game::properties(bool well_known_only) const {
    auto table = tarko::ser::make_hashtable();
    if (!well_known_only)
        *table = custom_properties;
    for (const auto& known : well_known_properties())
        (*table)[Value(known.key)] = known.read(*this);
    return table;
}

HashtablePtr Game::lobby_properties() const {
    auto table = tarko::ser::make_hashtable();
    for (const auto& known : well_known_properties()) {
        if (known.listed)
            (*table)[Value(known.key)] = known.read(*this);
    }
    for (const auto& name : lobby_property_names) {
        Value key(name);
        if (const auto* value = find_property(key))
            (*table)[std::move(key)] = *value;
    }
    return table;
}

bool Game::matches(const Hashtable& expected) const {
    for (const auto& [key, value] : expected) {
        if (const auto* known = well_known_property(key); known != nullptr && known->matched) {
            // Of exactly the field's type and equal (Value equality holds
            // the type too).
            if (!(known->read(*this) == value))
                return false;
            continue;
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
        // An inactive actor holds its user's place too: its player comes
        // back by rejoining, not by joining again.
        for (const auto& actor : actors) {
            if (actor.user_id == user_id && (!actor.active() || !actor.peer.expired()))
                return {return_code::kGameAlreadyJoined, "Game already joined"};
        }
        // Seated in the process that hosts the game: its own check would
        // turn the client away there.
        if (std::find(remote_users.begin(), remote_users.end(), user_id) != remote_users.end())
            return {return_code::kGameAlreadyJoined, "Game already joined"};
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

void Game::take_remote_player_count(const Value& reported) {
    const auto* players = reported.get_if<std::uint8_t>();
    if (players == nullptr)
        return;
    if (*players > remote_player_count)
        release_oldest_places(*players - remote_player_count);
    remote_player_count = *players;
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

void Game::open(const GameOptions& options) {
    exists = true;
    hosted_here_ = true;
    if (options.player_ttl)
        player_ttl = *options.player_ttl;
    if (options.empty_room_ttl)
        empty_room_ttl = *options.empty_room_ttl;
    if (options.game_flags)
        flags = static_cast<std::uint8_t>(*options.game_flags & 0xFF);
    const auto set_flag = [this](std::uint8_t bit, std::optional<bool> wanted) {
        if (!wanted)
            return;
        if (*wanted)
            flags |= bit;
        else
            flags &= static_cast<std::uint8_t>(~bit);
    };
    set_flag(game_flags::kCheckUserOnJoin, options.check_user_on_join);
    set_flag(game_flags::kSuppressRoomEvents, options.suppress_room_events);
    set_flag(game_flags::kPublishUserId, options.publish_user_id);
}

void Game::seat(const Actor& actor) {
    if (const auto peer = actor.peer.lock(); peer && peer->persistent)
        expected_users.erase(peer->persistent->user_id);
    notify_changed();
}

void Game::unmake_actor(const Actor& actor) {
    actors.remove_if([&](const Actor& other) { return &other == &actor; });
}

Actor* Game::make_actor(const std::shared_ptr<Peer>& peer) {
    if (!peer || !peer->persistent)
        return nullptr;
    const auto in_use = [&](std::int32_t number) {
        return std::any_of(actors.begin(), actors.end(),
                           [&](const Actor& actor) { return actor.actor_id == number; });
    };
    // At most one full round: the starting number may be 0 (no actor yet),
    // which the search itself never comes back to.
    std::int32_t number = last_actor_number;
    bool found = false;
    for (std::int32_t tries = 0; tries < kMaxActorNumber; ++tries) {
        number = number >= kMaxActorNumber || number < 0 ? 1 : number + 1;
        if (!in_use(number)) {
            found = true;
            break;
        }
    }
    if (!found)
        return nullptr;
    last_actor_number = number;

    Actor& actor = actors.emplace_back();
    actor.peer = peer;
    actor.actor_id = number;
    actor.interest_groups.set(0);
    if ((flags & game_flags::kPublishUserId) != 0)
        actor.props[Value(actor_keys::kUserId)] = Value(peer->persistent->user_id);
    actor.user_id = peer->persistent->user_id;
    return &actor;
}

bool Game::remove_peer(const Peer& peer) {
    bool removed_any = false;
    std::int32_t removed_number = 0;
    for (auto it = actors.begin(); it != actors.end();) {
        const auto owner = it->peer.lock();
        // An inactive actor has no client, yet its player may come back.
        if (!owner && !it->active()) {
            ++it;
            continue;
        }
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
        if ((flags & game_flags::kRemoveCacheOnLeave) != 0 && removed_number != 0) {
            event_cache.remove_if(
                [&](const Event& event) { return event.sender == removed_number; });
        }
        actors.erase(it);
        it = actors.begin();
    }
    if (!removed_any)
        return false;

    if (!actors.empty() && removed_number == master_client_id) {
        // The first active actor; when all are away, the first of them.
        const auto active = std::find_if(actors.begin(), actors.end(),
                                         [](const Actor& actor) { return actor.active(); });
        master_client_id = (active != actors.end() ? *active : actors.front()).actor_id;
    }
    notify_changed();
    if (actors.empty() && empty_room_ttl > 0)
        server_manager().schedule(empty_room_ttl, [keep = shared_from_this()] {});
    return true;
}

bool Game::set_properties(const Hashtable& changes) {
    // Custom keys first, whole or not at all, so that a refused change
    // leaves the well-known fields untouched too.
    const auto listed_before = lobby_properties();
    tarko::ser::TableEdit edit(custom_properties);
    bool changed = false;
    for (const auto& [key, value] : changes) {
        if (key.is_null()) {
            if ((flags & game_flags::kDeleteNullProperties) != 0)
                edit.erase(key);
        } else if (byte_key(key) == nullptr) {
            if (!edit.assign(key, value)) {
                edit.undo();
                return false;
            }
            changed = true;
        }
    }
    const bool was_visible = is_visible;
    for (const auto& [key, value] : changes) {
        const auto* known = well_known_property(key);
        if (known == nullptr)
            continue;
        // The master client moves by a client's word only where the
        // application allows it.
        if (known->key == game_keys::kMasterClientId && !lobby->app->settings.allow_change_master)
            continue;
        changed = known->write(*this, value) || changed;
    }
    tell_listeners(was_visible, !(*lobby_properties() == *listed_before));
    if (changed && hosted_here_)
        server_manager().broadcast(update_record(), true, true);
    return true;
}

void Game::tell_listeners(bool was_visible, bool listed_changed) {
    if (was_visible && !is_visible) {
        lobby->notify_game_removed(*this);
        return;
    }
    if (is_visible && (!was_visible || listed_changed))
        lobby->notify_game_changed(shared_from_this());
}

void Game::notify_changed() {
    if (is_visible)
        lobby->notify_game_changed(shared_from_this());
    if (hosted_here_)
        server_manager().broadcast(update_record(), true, true);
}

bool Game::take_mirrored_state(const tarko::ser::EventMessage& record) {
    // A parent applies hundreds of thousands of these a second: what the
    // listeners see is compared as it is taken, without building their
    // view twice.
    const bool was_visible = is_visible;
    bool listed_changed = false;
    bool fitted = true;
    std::vector<const Value*> changed_customs;
    const auto& p = record.parameters;
    if (const auto* table = p.find_parameter(param::kGameProperties).get_if<HashtablePtr>();
        table != nullptr && *table) {
        tarko::ser::TableEdit edit(custom_properties);
        for (const auto& [key, value] : **table) {
            if (const auto* known = well_known_property(key)) {
                if (known->key == game_keys::kPlayerCount) {
                    const auto before = static_cast<std::uint8_t>(player_count());
                    take_remote_player_count(value);
                    listed_changed |= before != static_cast<std::uint8_t>(player_count());
                } else if (known->key == game_keys::kLobbyPropertyNames) {
                    const auto* names = value.get_if<std::vector<std::string>>();
                    listed_changed |= names != nullptr && *names != lobby_property_names;
                    known->write(*this, value);
                } else if (known->listed) {
                    listed_changed |= !(known->read(*this) == value);
                    known->write(*this, value);
                } else {
                    known->write(*this, value);
                }
            } else if (!key.is_null()) {
                const auto* held = find_property(key);
                if (held != nullptr && *held == value)
                    continue;
                if (edit.assign(key, value))
                    changed_customs.push_back(&key);
                else
                    fitted = false;
            }
        }
    }
    for (const Value* key : changed_customs) {
        const auto* name = key->get_if<std::string>();
        listed_changed |= name != nullptr && std::find(lobby_property_names.begin(),
                                                       lobby_property_names.end(),
                                                       *name) != lobby_property_names.end();
    }
    if (const auto* mirrored = p.find_parameter(mirror_param::kFlags).get_if<std::uint8_t>())
        flags = *mirrored;
    if (const auto* users =
            p.find_parameter(mirror_param::kSeatedUsers).get_if<std::vector<std::string>>())
        remote_users = *users;
    tell_listeners(was_visible, listed_changed);
    return fitted;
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
    message.parameters[param::kGameProperties] = Value(properties(false));
    message.parameters[mirror_param::kFlags] = Value(flags);
    // A copy tells what its host told it.
    std::vector<std::string> seated = remote_users;
    for (const auto& actor : actors)
        seated.push_back(actor.user_id);
    message.parameters[mirror_param::kSeatedUsers] = Value(std::move(seated));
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
