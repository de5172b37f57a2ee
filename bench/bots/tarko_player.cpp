#include "bench/bots/tarko_player.hpp"

#include <algorithm>
#include <utility>

#include "client/requests.hpp"
#include "enet/endpoint.hpp"
#include "server/protocol/wire_codes.hpp"
#include "bench/bots/event_stamp.hpp"

namespace tarko::bots {
namespace {

namespace return_code = ::server::return_code;

constexpr std::uint64_t kRetryDelay = 50'000'000ULL;
constexpr int kMaxRetries = 40;
constexpr std::uint32_t kStagePatienceMs = 10'000;
// The code of the bots' own events, below the server's reserved codes.
constexpr std::uint8_t kBotEvent = 42;
constexpr std::uint8_t kPacketMagic = 0xF3;
constexpr std::uint8_t kEventKind = static_cast<std::uint8_t>(ser::MessageKind::Event);

// No room with a free place yet (random), or the old actor of a player
// coming back is still being removed: worth asking again shortly.
bool worth_retrying(std::int32_t code) {
    return code == return_code::kNoMatchingGame || code == return_code::kGameFull ||
           code == return_code::kGameAlreadyJoined;
}

}  // namespace

TarkoPlayer::TarkoPlayer(PlayerContext& context, RoomPlan& room_plan, std::uint32_t slot,
                         std::uint32_t id, std::uint32_t room, bool creator, bool v16, bool encrypt)
    : BotPlayer(context, slot, id, room, creator),
      room_plan_(room_plan),
      v16_(v16),
      encrypt_(encrypt) {}

TarkoPlayer::~TarkoPlayer() {
    end_client();
}

void TarkoPlayer::start(std::uint64_t now) {
    state_ = State::Traveling;
    journey_start_ns_ = now;
    retries_ = 0;
    retry_at_ = 0;
    const auto& options = context_.options;
    client::ClientConfig config;
    if (options.game_server)
        config.direct_game_server = enet::endpoint_text(*options.game_server);
    else
        config.name_server = enet::endpoint_text(*options.name_server);
    config.app_id = options.app_id;
    config.user_id = "bot-" + context_.run_id + "-" + std::to_string(id_);
    if (options.auth_type != 0) {
        // An authentication provider vouches for the player: "{player}" in
        // its parameters becomes the player's number.
        config.auth_type = options.auth_type;
        config.auth_parameters = options.auth_parameters;
        for (auto at = config.auth_parameters.find("{player}"); at != std::string::npos;
             at = config.auth_parameters.find("{player}"))
            config.auth_parameters.replace(at, 8, std::to_string(id_));
        config.auth_data = options.auth_data;
    }
    config.protocol_minor = v16_ ? 6 : 8;
    config.encrypt = encrypt_;
    config.timeout_ms = kStagePatienceMs;
    config.ask_regions = false;
    config.loopback_only = true;
    client_ = std::make_unique<client::Client>(std::move(config));
    client_->set_tap([this](const client::Received& received) {
        const auto bytes = received.payload.span();
        const bool bot_event = bytes.size() > 3 && bytes[0] == kPacketMagic &&
                               bytes[1] == kEventKind && bytes[2] == kBotEvent;
        if (!bot_event || state_ != State::InRoom)
            return false;
        if (const auto stamp = find_stamp(bytes))
            on_bot_event(stamp->sender, stamp->sequence, stamp->raised_ns, monotonic_ns());
        return true;
    });
    if (const auto started = client_->connect(); !started.ok()) {
        end_client();
        journey_failed(started.text);
        return;
    }
    watch_socket();
}

void TarkoPlayer::end_client() {
    if (!client_)
        return;
    take_counts();
    client_.reset();
    counted_datagrams_ = 0;
    counted_warnings_ = 0;
    watched_serial_ = 0;
}

void TarkoPlayer::watch_socket() {
    if (!client_ || client_->connection_serial() == watched_serial_ ||
        client_->connection() == nullptr) {
        return;
    }
    watched_serial_ = client_->connection_serial();
    context_.watch(client_->connection()->fd(), slot_);
}

void TarkoPlayer::take_counts() {
    const auto datagrams = client_->datagrams_in();
    context_.stats.datagrams_in += datagrams - counted_datagrams_;
    counted_datagrams_ = datagrams;
    const auto warnings = client_->transport_warnings();
    if (warnings != counted_warnings_) {
        context_.stats.client_transport_warnings += warnings - counted_warnings_;
        counted_warnings_ = warnings;
        if (const auto* connection = client_->connection())
            context_.report_failure("player " + std::to_string(id_) +
                                    " transport: " + connection->last_transport_warning());
    }
}

void TarkoPlayer::on_readable(std::uint64_t now) {
    pump(now, true);
}

void TarkoPlayer::tick(std::uint64_t now) {
    if (client_ && state_ == State::Traveling && retry_at_ != 0 && now >= retry_at_) {
        retry_at_ = 0;
        join();
    }
    pump(now, false);
}

void TarkoPlayer::pump(std::uint64_t now, bool readable) {
    if (!client_)
        return;
    client_->service(readable);
    take_counts();
    while (client_) {
        auto event = client_->poll();
        if (!event)
            break;
        on_event(*event, now);
    }
    watch_socket();
}

void TarkoPlayer::join() {
    client::JoinRequest request;
    request.game_id = room_plan_.game_id;
    if (away_) {
        request.mode = client::JoinMode::RejoinOnly;
    } else if (creator_ && !rejoining_) {
        request.mode = client::JoinMode::Create;
        request.max_players = static_cast<std::uint8_t>(context_.options.room_size);
        if (context_.options.player_ttl_ms != 0)
            request.player_ttl = context_.options.player_ttl_ms;
    } else if (context_.options.join == JoinMode::Random) {
        request.mode = client::JoinMode::Random;
        request.game_id.clear();
    }
    if (const auto asked = client_->join(std::move(request)); !asked.ok()) {
        end_client();
        journey_failed("cannot join: " + asked.text);
    }
}

void TarkoPlayer::on_event(const client::ClientEvent& event, std::uint64_t now) {
    using client::EventKind;
    switch (event.kind) {
        case EventKind::Connected:
            join();
            return;
        case EventKind::Joined:
        case EventKind::Rejoined:
            if (state_ != State::Traveling)
                return;
            if (event.kind == EventKind::Rejoined) {
                ++context_.stats.rejoins;
                context_.stats.backlog_dropped += static_cast<std::uint64_t>(event.missed_dropped);
                away_ = false;
            }
            actor_ = event.actor;
            room_plan_.seats[actor_] = this;
            prepare_raise();
            if (creator_)
                room_plan_.opened = true;
            arrived(now == 0 ? monotonic_ns() : now);
            return;
        case EventKind::Error:
            if (state_ != State::Traveling)
                return;
            if (worth_retrying(event.return_code) && ++retries_ <= kMaxRetries) {
                retry_at_ = now + kRetryDelay;
                return;
            }
            if (away_)
                ++context_.stats.rejoins_failed;
            end_client();
            journey_failed("the server answered " + std::to_string(event.return_code) +
                           " to operation " + std::to_string(event.code) + ": " + event.message);
            return;
        case EventKind::Disconnected: {
            const bool in_room = state_ == State::InRoom;
            if (away_ && state_ == State::Traveling)
                ++context_.stats.rejoins_failed;
            end_client();
            if (in_room)
                lost();
            else if (state_ == State::Traveling)
                journey_failed(event.message);
            return;
        }
        case EventKind::ActorLeft:
            if (event.inactive)
                on_seat_news(event.actor, false);
            return;
        case EventKind::ActorJoined:
            on_seat_news(event.actor, true);
            return;
        case EventKind::Custom:
            // What came with the answer, before this player counted itself
            // in the room: the missed events of a rejoiner among them.
            if (numbered() && event.code == kBotEvent) {
                if (const auto* bytes = event.content.get_if<ser::Bytes>()) {
                    if (const auto stamp = find_stamp(*bytes))
                        on_bot_event(stamp->sender, stamp->sequence, stamp->raised_ns,
                                     monotonic_ns());
                }
            }
            return;
        default:
            return;
    }
}

void TarkoPlayer::prepare_raise() {
    const auto& options = context_.options;
    raise_data_.assign(options.payload, 0x2E);
    write_stamp(raise_data_, Stamp{0, id_, numbered() ? next_sequence_ : 0});
    raise_bytes_.clear();
    if (encrypt_)
        return;
    client::RaiseRequest raise;
    raise.code = kBotEvent;
    raise.content = ser::Value(raise_data_);
    raise.receivers = static_cast<std::uint8_t>(options.receivers);
    auto* connection = client_->connection();
    if (connection == nullptr)
        return;
    if (auto bytes = connection->encode(ser::MessageEnvelope{client::raise_request(raise), false})) {
        raise_bytes_ = std::move(*bytes);
        const auto at = std::search(raise_bytes_.begin(), raise_bytes_.end(),
                                    std::begin(kStampMarker), std::end(kStampMarker));
        stamp_offset_ = static_cast<std::size_t>(at - raise_bytes_.begin());
    }
}

std::uint32_t TarkoPlayer::receivers() const {
    const auto actors = static_cast<std::int32_t>(client_->actors().size());
    switch (context_.options.receivers) {
        case Receivers::Others:
            return static_cast<std::uint32_t>(std::max(actors - 1, 0));
        case Receivers::All:
            return static_cast<std::uint32_t>(actors);
        case Receivers::MasterClient:
            return actors > 0 ? 1 : 0;
    }
    return 0;
}

void TarkoPlayer::raise(std::uint64_t) {
    if (state_ != State::InRoom || !client_ || client_->connection() == nullptr)
        return;
    auto& connection = *client_->connection();
    const bool reliable = context_.options.reliable;
    const std::uint64_t raised = monotonic_ns();
    bool queued = false;
    if (!encrypt_) {
        if (stamp_offset_ + kStampSize > raise_bytes_.size())
            return;
        write_stamp(std::span(raise_bytes_).subspan(stamp_offset_),
                    Stamp{raised, id_, numbered() ? next_sequence_ : 0});
        queued = connection.send_raw(
            raise_bytes_,
            {0, reliable ? enet::DeliveryMode::Reliable : enet::DeliveryMode::Unreliable});
    } else {
        // Every encrypted message is encrypted on its own: no template to patch.
        write_stamp(raise_data_, Stamp{raised, id_, numbered() ? next_sequence_ : 0});
        client::RaiseRequest request;
        request.code = kBotEvent;
        request.content = ser::Value(raise_data_);
        request.receivers = static_cast<std::uint8_t>(context_.options.receivers);
        request.reliable = reliable;
        queued = client_->raise_event(request).ok();
    }
    if (queued) {
        record_raise(raised, receivers());
        ++next_sequence_;
    }
    connection.flush();
}

void TarkoPlayer::on_bot_event(std::uint32_t sender, std::uint32_t sequence,
                               std::uint64_t raised_ns, std::uint64_t now) {
    record_delivery(raised_ns, now);
    if (!numbered() || sequence == 0)
        return;
    auto& s = context_.stats;
    const auto seen = last_seen_.find(sender);
    if (seen == last_seen_.end()) {
        last_seen_.emplace(sender, sequence);
        return;
    }
    if (sequence <= seen->second) {
        ++s.repeated;
        return;
    }
    const auto owed = owed_.find(sender);
    const std::uint32_t gap_from = seen->second + 1;
    const std::uint32_t gap_to = sequence - 1;
    if (gap_from <= gap_to) {
        // Events that never came: owed ones are a fault; the others went to
        // the dead connection before the server noticed it was gone.
        std::uint64_t missing_owed = 0;
        if (owed != owed_.end()) {
            const std::uint32_t low = std::max(gap_from, owed->second.from);
            const std::uint32_t high = std::min(gap_to, owed->second.to);
            if (low <= high)
                missing_owed = high - low + 1;
        }
        s.owed_missing += missing_owed;
        s.lost_before_noticed += (gap_to - gap_from + 1) - missing_owed;
    }
    if (owed != owed_.end() && sequence >= owed->second.from && sequence <= owed->second.to)
        ++s.owed_delivered;
    seen->second = sequence;
}

void TarkoPlayer::on_seat_news(std::int32_t actor, bool back) {
    if (!numbered() || actor == actor_)
        return;
    const auto seat = room_plan_.seats.find(actor);
    if (seat == room_plan_.seats.end() || seat->second == this)
        return;
    if (back)
        seat->second->owe_to(id_, next_sequence_ - 1);
    else
        seat->second->owe_from(id_, next_sequence_);
}

void TarkoPlayer::owe_from(std::uint32_t sender, std::uint32_t from) {
    owed_[sender] = Owed{from, ~0U};
}

void TarkoPlayer::owe_to(std::uint32_t sender, std::uint32_t to) {
    if (const auto owed = owed_.find(sender); owed != owed_.end() && owed->second.to == ~0U)
        owed->second.to = to;
}

void TarkoPlayer::leave() {
    if (state_ != State::InRoom)
        return;
    --context_.stats.in_room;
    end_client();
    state_ = State::Waiting;
    rejoining_ = true;
}

void TarkoPlayer::drop() {
    if (state_ != State::InRoom)
        return;
    --context_.stats.in_room;
    ++context_.stats.drops;
    if (client_ && client_->connection() != nullptr)
        client_->connection()->abandon();  // nothing is sent: the server finds out by time-out
    // What the server sent of an earlier absence's events and this
    // connection did not receive goes with it: no longer owed.
    for (auto owed = owed_.begin(); owed != owed_.end();) {
        const auto seen = last_seen_.find(owed->first);
        owed->second.to = std::min(owed->second.to, seen == last_seen_.end() ? 0U : seen->second);
        if (owed->second.to < owed->second.from)
            owed = owed_.erase(owed);
        else
            ++owed;
    }
    end_client();
    state_ = State::Waiting;
    away_ = true;
}

void TarkoPlayer::stop() {
    end_client();
}

}  // namespace tarko::bots
