// Raising events inside a game and choosing interest groups.

#include <algorithm>
#include <vector>

#include "server/game_server/game_server_handler.hpp"
#include "server/protocol/operation_schemas.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/event_cache.hpp"
#include "server/world/event_relay.hpp"
#include "server/world/game.hpp"
#include "server/world/world.hpp"

namespace server {

using tarko::ser::OperationRequestMessage;

void GameServerHandler::raise_event(const OperationRequestMessage& request,
                                    const tarko::enet::EnetCommandHeader& header) {
    if (!joined()) {
        answer(request.operation_code, return_code::kNotAllowed, "Must join first", header.channel);
        return;
    }
    auto decoded = decode_raise_event(request);
    if (!decoded) {
        send_response(std::move(decoded).error());
        return;
    }
    const RaiseEventParameters& parameters = *decoded;

    Event event(parameters.code, actor->actor_id);
    // Relayed as the request came: the same channel and delivery mode.
    event.send_options = {header.channel, tarko::enet::delivery_mode(header.flags)};
    if (const auto* data = request.parameters.find(param::kData))
        event.data = *data;
    if (parameters.target_actors) {
        Event::Targets targets(parameters.target_actors->begin(), parameters.target_actors->end());
        std::sort(targets.begin(), targets.end());
        targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
        event.receivers = std::move(targets);
    } else {
        event.receivers = parameters.receiver_group;
    }
    event.interest_group = parameters.interest_group;

    if (event.code > event_code::kHighestRaisable) {
        answer(request.operation_code, return_code::kInvalidOperation,
               "Not allowed to raise reserved events (codes higher than 220)", header.channel);
        return;
    }
    // Set once the event (or its global copy) is in the cache.
    bool in_cache = false;
    switch (parameters.cache) {
        case cache_option::kRemove: {
            const std::span<const std::int32_t> senders = parameters.target_actors
                                                              ? *parameters.target_actors
                                                              : std::span<const std::int32_t>();
            remove_matching_events(game->event_cache, event.code, senders, event.data);
            return;
        }
        case cache_option::kRemoveOfDeparted:
            remove_events_of_departed(*game);
            return;
        case cache_option::kAdd:
        case cache_option::kAddGlobal: {
            if (!cacheable(event))
                break;
            const bool global = parameters.cache == cache_option::kAddGlobal;
            Event copy = global ? event.global_copy() : Event();
            Event& to_cache = global ? copy : event;
            // Counted at its size in this client's protocol; the encoding
            // made here is the one relayed, so it costs nothing extra.
            const auto encoded = to_cache.get_cached_data(*peer->protocol);
            Event* cached = nullptr;
            if (encoded) {
                const std::size_t bytes = encoded->size();
                cached = game->event_cache.add(std::move(to_cache), bytes);
            }
            if (cached == nullptr) {
                if (encoded && !game->event_cache_full_reported) {
                    // Once per filling, so that a client cannot flood the log.
                    log().warn(
                        "Event cache of game {} is full ({} events, {} bytes): further events "
                        "are relayed but not cached",
                        game->id, game->event_cache.size(), game->event_cache.bytes());
                    game->event_cache_full_reported = true;
                }
                if (global)
                    break;
                server_manager.world().counters.events_relayed += broadcast_event(*game, event);
                return;
            }
            game->event_cache_full_reported = false;
            in_cache = true;
            if (global)
                break;
            // The cached copy is the one relayed, so its encodings are made
            // once for both.
            server_manager.world().counters.events_relayed += broadcast_event(*game, *cached, true);
            return;
        }
        default:
            break;
    }
    server_manager.world().counters.events_relayed += broadcast_event(*game, event, in_cache);
}

// A malformed request is answered even when the client has not joined; a well-formed one from such
// a client is dropped without an answer.
void GameServerHandler::change_interest_groups(const OperationRequestMessage& request) {
    auto decoded = decode_change_interest_groups(request);
    if (!decoded) {
        send_response(std::move(decoded).error());
        return;
    }
    if (!joined())
        return;
    const ChangeInterestGroupsParameters& parameters = *decoded;
    auto& groups = actor->interest_groups;
    // An absent list changes nothing, but a present and empty one means all groups. Removal runs
    // before addition, so an empty remove list with add 5 leaves exactly group 5, and a group
    // named in both lists ends up set.
    if (parameters.remove) {
        if (parameters.remove->empty())
            groups.reset();
        for (const std::uint8_t group : *parameters.remove)
            groups.reset(group);
    }
    if (parameters.add) {
        if (parameters.add->empty())
            groups.set();
        for (const std::uint8_t group : *parameters.add)
            groups.set(group);
    }
}

}  // namespace server
