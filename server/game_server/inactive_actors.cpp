#include "server/game_server/inactive_actors.hpp"

#include <memory>

#include "server/game_server/room_events.hpp"
#include "server/server_context.hpp"
#include "server/world/app.hpp"
#include "server/world/event_relay.hpp"
#include "server/world/game.hpp"
#include "server/world/lobby.hpp"

namespace server {

void schedule_seat_expiry(Game& game, const Actor& actor) {
    if (!actor.inactive || actor.inactive->until_ms < 0)
        return;
    ServerContext& manager = game.server_manager();
    const std::int64_t delay = actor.inactive->until_ms - manager.elapsed_ms();
    manager.schedule(delay, [weak = std::weak_ptr<Game>(game.shared_from_this()),
                             number = actor.actor_id, stay = actor.inactive->stay] {
        const auto room = weak.lock();
        if (!room)
            return;
        const Actor* waiting = room->find_actor(number);
        if (waiting == nullptr || !waiting->inactive || waiting->inactive->stay != stay)
            return;
        room->server_manager().logger().info("Inactive actor {} of game '{}' expired", number,
                                             room->id);
        const ActorRemoval removal = room->expire_actor(number);
        if (removal.removed && (room->flags & game_flags::kSuppressRoomEvents) == 0)
            broadcast_event(*room, leave_event(*room, number, removal.new_master));
    });
}

}  // namespace server
