#include "server/world/event_relay.hpp"

#include "ser/gp_binary_v18.hpp"
#include "server/server_context.hpp"
#include "server/world/peer.hpp"
#include "server/world/world.hpp"

namespace server {

namespace {

// Queues the event's bytes for `actor`'s client; false when nothing was
// queued.
bool deliver_to(const Actor& actor, const Event& event, bool flooding) {
    const auto client = actor.peer.lock();
    if (!client || !client->protocol || !client->enet_peer)
        return false;
    const auto encoded = event.get_cached_data(*client->protocol);
    if (!encoded) {
        if (client->logger && flooding)
            client->logger->warn("Failed to serialize flooded event: {}", encoded.error().message);
        else if (client->logger)
            client->logger->warn("Failed to serialize event: {}", encoded.error().message);
        return false;
    }
    return client->enet_peer->send(*encoded, event.send_options);
}

}  // namespace

std::vector<Actor*> select_receivers(Game& game, const Event& event) {
    std::vector<Actor*> receivers;
    for_each_receiver(game, event, [&](Actor& actor) { receivers.push_back(&actor); });
    return receivers;
}

bool reliable(const Event& event) {
    const auto mode = event.send_options.mode;
    return mode == tarko::enet::DeliveryMode::Reliable ||
           mode == tarko::enet::DeliveryMode::ReliableUnsequenced;
}

std::size_t broadcast_event(Game& game, const Event& event) {
    std::size_t queued = 0;
    for_each_receiver(game, event, [&](Actor& actor) {
        if (!actor.active() || (actor.catching_up && reliable(event))) {
            if (reliable(event))
                keep_missed(game, actor, event);
            return;
        }
        if (deliver_to(actor, event, false))
            ++queued;
    });
    return queued;
}

FloodProgress begin_flood(const Game& game) {
    return FloodProgress{0, game.event_cache.next_sequence(), 0};
}

bool continue_flood(Game& game, const Actor& actor, FloodProgress& progress,
                    std::size_t queue_bytes) {
    const auto client = actor.peer.lock();
    if (!client || !client->enet_peer ||
        client->enet_peer->state() != tarko::enet::EnetConnectionState::Connected)
        return true;
    const tarko::enet::EnetPeer& transport = *client->enet_peer;
    progress.next = game.event_cache.visit(progress.next, progress.end, [&](const Event& cached) {
        if (transport.queued_bytes() >= queue_bytes)
            return false;
        if (cached.sender == 0 || cached.sender != actor.actor_id) {
            ++progress.attempted;
            deliver_to(actor, cached, true);
        }
        return true;
    });
    if (progress.next < progress.end)
        return false;
    if (client->logger)
        client->logger->info("Client successfully flooded with {} events", progress.attempted);
    return true;
}

bool continue_catch_up(Actor& actor, std::size_t queue_bytes) {
    const auto client = actor.peer.lock();
    if (!actor.catching_up || !client || !client->enet_peer ||
        client->enet_peer->state() != tarko::enet::EnetConnectionState::Connected)
        return true;
    MissedEvents& missed = *actor.catching_up;
    while (!missed.empty() && client->enet_peer->queued_bytes() < queue_bytes) {
        deliver_to(actor, missed.front(), false);
        missed.pop_front();
    }
    return missed.empty();
}

void keep_missed(Game& game, Actor& actor, const Event& event) {
    // Measured as a client of the current protocol would receive it; the
    // copy keeps that encoding for the likely case that it is the
    // rejoiner's too.
    static const tarko::ser::GpBinaryV18 sizing;
    const auto encoded = event.get_cached_data(sizing);
    const std::size_t bytes = encoded ? encoded->size() : 0;
    auto& missed = actor.inactive ? actor.inactive->missed : *actor.catching_up;
    const auto dropped_before = missed.dropped();
    missed.keep(event, bytes);
    game.server_manager().world().counters.backlog_drops += missed.dropped() - dropped_before;
}

}  // namespace server
