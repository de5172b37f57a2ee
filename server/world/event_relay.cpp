#include "server/world/event_relay.hpp"

#include <array>
#include <optional>

#include "ser/gp_binary_v18.hpp"
#include "server/server_context.hpp"
#include "server/world/peer.hpp"
#include "server/world/world.hpp"

namespace server {

namespace {

// Events kept for acknowledgement beyond which the acknowledged ones are
// forgotten (checked then, not at every send), and the most kept at all,
// the newest: about a backlog's worth, so that a client that never
// acknowledges holds no more than its backlog would.
constexpr std::size_t kUnacknowledgedCheck = 64;
constexpr std::size_t kUnacknowledgedMost = 1024;

// Whether the transport delivers `event` reliably and in order: the mode an
// acknowledgement frontier tells about.
bool sequenced_reliable(const Event& event) {
    return event.send_options.mode == tarko::enet::DeliveryMode::Reliable;
}

// Whether a transport has had the events sent on it acknowledged, asked of
// it once per channel.
class Acknowledgements {
public:
    // `transport` null: a connection that is gone acknowledged nothing more.
    explicit Acknowledgements(const tarko::enet::EnetPeer* transport) : transport_(transport) {}

    bool acknowledged(const SentEvent& sent) {
        if (transport_ == nullptr)
            return false;
        auto& known = oldest_[sent.channel];
        if (!known)
            known = transport_->oldest_unacknowledged(sent.channel);
        return !*known || sent.seq < **known;
    }

private:
    const tarko::enet::EnetPeer* transport_;
    std::array<std::optional<std::optional<std::uint32_t>>, 256> oldest_{};
};

// Forgets the oldest events of `actor.unacknowledged` that `transport` has
// had acknowledged, up to the first it has not.
void forget_acknowledged(Actor& actor, const tarko::enet::EnetPeer& transport) {
    auto& sent = actor.unacknowledged;
    Acknowledgements acknowledgements(&transport);
    while (!sent.empty()) {
        if (!acknowledgements.acknowledged(sent.front()) && sent.size() <= kUnacknowledgedMost)
            return;
        sent.pop_front();
    }
}

// Queues the event's bytes for `actor`'s client; the transport that took
// it, or null when nothing was queued.
tarko::enet::EnetPeer* deliver_to(const Actor& actor, const Event& event, bool flooding) {
    const auto client = actor.peer.lock();
    if (!client || !client->protocol || !client->enet_peer)
        return nullptr;
    const auto encoded = event.get_cached_data(*client->protocol);
    if (!encoded) {
        if (client->logger && flooding)
            client->logger->warn("Failed to serialize flooded event: {}", encoded.error().message);
        else if (client->logger)
            client->logger->warn("Failed to serialize event: {}", encoded.error().message);
        return nullptr;
    }
    return client->enet_peer->send(*encoded, event.send_options) ? client->enet_peer.get()
                                                                 : nullptr;
}

// deliver_to, keeping a reliable event sent until its client acknowledged
// it.
bool deliver_tracked(Actor& actor, const Event& event) {
    const tarko::enet::EnetPeer* transport = deliver_to(actor, event, false);
    if (transport == nullptr)
        return false;
    if (!sequenced_reliable(event))
        return true;
    const auto channel = event.send_options.channel;
    actor.unacknowledged.push_back({event, channel, transport->last_reliable_seq(channel)});
    if (actor.unacknowledged.size() % kUnacknowledgedCheck == 0)
        forget_acknowledged(actor, *transport);
    return true;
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

std::size_t broadcast_event(Game& game, const Event& event, bool in_cache) {
    // A rejoiner gets the cache as it was when it went: only what is not in
    // it is tracked for acknowledgement.
    const bool track = game.player_ttl != 0 && !in_cache;
    std::size_t queued = 0;
    for_each_receiver(game, event, [&](Actor& actor) {
        if (!actor.active() || (actor.catching_up && reliable(event))) {
            if (reliable(event))
                keep_missed(game, actor, event);
            return;
        }
        if (track ? deliver_tracked(actor, event) : deliver_to(actor, event, false) != nullptr)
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
        deliver_tracked(actor, missed.front());
        missed.pop_front();
    }
    return missed.empty();
}

std::size_t backlog_bytes(const Event& event) {
    // Measured as a client of the current protocol would receive it; the
    // copy keeps that encoding for the likely case that it is the
    // rejoiner's too.
    static const tarko::ser::GpBinaryV18 sizing;
    const auto encoded = event.get_cached_data(sizing);
    return encoded ? encoded->size() : 0;
}

void keep_missed(Game& game, Actor& actor, const Event& event) {
    auto& missed = actor.inactive ? actor.inactive->missed : *actor.catching_up;
    const auto dropped_before = missed.dropped();
    missed.keep(event, backlog_bytes(event));
    game.server_manager().world().counters.backlog_drops += missed.dropped() - dropped_before;
}

std::vector<Event> take_unacknowledged(Actor& actor) {
    std::vector<Event> missed;
    const auto client = actor.peer.lock();
    Acknowledgements acknowledgements(client ? client->enet_peer.get() : nullptr);
    auto& kept = actor.unacknowledged;
    // The newest ones, as many as are kept at most.
    const std::size_t first =
        kept.size() > kUnacknowledgedMost ? kept.size() - kUnacknowledgedMost : 0;
    for (std::size_t i = first; i < kept.size(); ++i) {
        if (!acknowledgements.acknowledged(kept[i]))
            missed.push_back(std::move(kept[i].event));
    }
    actor.unacknowledged.clear();
    return missed;
}

}  // namespace server
