#include "bench/bots/tarko_player.hpp"

#include <algorithm>
#include <utility>

#include "ser/gp_binary_v18.hpp"
#include "server/protocol/wire_codes.hpp"
#include "bench/bots/event_stamp.hpp"

namespace tarko::bots {
namespace {

namespace param = ::server::param;
namespace operation = ::server::operation;
namespace event_code = ::server::event_code;
namespace return_code = ::server::return_code;

constexpr std::uint64_t kStagePatience = 10'000'000'000ULL;
constexpr std::uint64_t kRetryDelay = 50'000'000ULL;
constexpr int kMaxRetries = 40;
// The code of the bots' own events, below the server's reserved codes.
constexpr std::uint8_t kBotEvent = 42;
constexpr std::uint8_t kPacketMagic = 0xF3;

enet::EnetPeerConfig bot_transport() {
    enet::EnetPeerConfig config;
    // A client never cuts the server, and hands over everything that arrived
    // in one service.
    config.command_rate_limit = 0xFFFFFFFF;
    config.deliveries_per_service = 255;
    return config;
}

std::string text_of(const ser::OperationResponseMessage& response, std::uint8_t key) {
    const auto* text = response.parameters.find_parameter(key).get_if<std::string>();
    return text ? *text : std::string();
}

std::int32_t actor_count(const ser::ParameterMap& parameters) {
    const auto* actors =
        parameters.find_parameter(param::kActorList).get_if<std::vector<std::int32_t>>();
    return actors ? static_cast<std::int32_t>(actors->size()) : -1;
}

const char* hop_name(int hop) {
    static const char* const names[] = {"name server", "master server", "game server"};
    return names[hop];
}

}  // namespace

TarkoPlayer::TarkoPlayer(PlayerContext& context, RoomPlan& room_plan, std::uint32_t slot,
                         std::uint32_t id, std::uint32_t room, bool creator, bool v16, bool encrypt)
    : BotPlayer(context, slot, id, room, creator),
      room_plan_(room_plan),
      v16_(v16),
      encrypt_(encrypt) {}

TarkoPlayer::~TarkoPlayer() {
    close_transport();
}

void TarkoPlayer::start(std::uint64_t now) {
    state_ = State::Traveling;
    journey_start_ns_ = now;
    retries_ = 0;
    actors_known_ = false;
    game_id_ = room_plan_.game_id;
    const auto& options = context_.options;
    if (options.game_server)
        begin_hop(Hop::Game, *options.game_server, now);
    else
        begin_hop(Hop::Name, *options.name_server, now);
}

void TarkoPlayer::begin_hop(Hop hop, const enet::EnetEndpoint& to, std::uint64_t now) {
    close_transport();
    hop_ = hop;
    hop_address_ = to;
    stage_ = Stage::Connecting;
    stage_deadline_ = now + kStagePatience;
    retry_at_ = 0;
    protocol_ = std::make_unique<ser::GpBinaryV18>();
    transport_ = std::make_unique<enet::EnetClient>(bot_transport());
    transport_->peer().set_command_callback([this](enet::EnetCommand command) { take(command); });
    transport_->peer().set_log_callback([this](enet::LogLevel, const std::string& text) {
        ++context_.stats.client_transport_warnings;
        context_.report_failure("player " + std::to_string(id_) + " transport: " + text);
    });
    if (!transport_->connect(to)) {
        close_transport();
        journey_failed("cannot open a socket to the " + std::string(hop_name(int(hop))));
        return;
    }
    context_.watch(transport_->socket().fd(), slot_);
}

void TarkoPlayer::close_transport() {
    if (!transport_)
        return;
    if (transport_->peer().state() != enet::EnetConnectionState::Disconnected)
        transport_->peer().disconnect(false);
    transport_.reset();
    inbox_.clear();
}

void TarkoPlayer::on_readable(std::uint64_t now) {
    pump(now, true);
}

void TarkoPlayer::tick(std::uint64_t now) {
    if (state_ == State::Traveling && retry_at_ != 0 && now >= retry_at_) {
        retry_at_ = 0;
        if (transport_)
            enter();
        else
            begin_hop(hop_, hop_address_, now);
    }
    pump(now, false);
    if (state_ == State::Traveling && now > stage_deadline_ && retry_at_ == 0) {
        close_transport();
        journey_failed("no answer in time from the " + std::string(hop_name(int(hop_))));
    }
}

void TarkoPlayer::pump(std::uint64_t now, bool receive) {
    if (!transport_)
        return;
    if (receive)
        context_.stats.datagrams_in += receive_datagrams();
    transport_->service();
    if (state_ == State::Traveling) {
        if (stage_ == Stage::Connecting &&
            transport_->peer().state() == enet::EnetConnectionState::Connected) {
            ser::InitMessage init;
            init.protocol_major = 1;
            init.protocol_minor = v16_ ? 6 : 8;
            auto chosen = ser::make_protocol(1, init.protocol_minor);
            const bool sent = send(ser::MessageEnvelope{init, false});
            protocol_ = std::move(chosen);
            if (!sent || !protocol_) {
                close_transport();
                journey_failed("cannot send Init");
                return;
            }
            stage_ = Stage::Init;
            stage_deadline_ = now + kStagePatience;
        }
        // Acting on a message may end this hop's transport: the rest of what
        // it brought belongs to the old hop.
        auto messages = std::move(inbox_);
        inbox_.clear();
        for (const auto& message : messages) {
            const auto* before = transport_.get();
            advance(message, now);
            if (transport_.get() != before || state_ == State::Gone)
                break;
        }
    }
    if (transport_ && transport_->peer().state() == enet::EnetConnectionState::Disconnected) {
        close_transport();
        if (state_ == State::InRoom)
            lost();
        else if (state_ == State::Traveling && retry_at_ == 0)
            journey_failed("the " + std::string(hop_name(int(hop_))) + " ended the connection");
    }
}

std::size_t TarkoPlayer::receive_datagrams() {
    auto& peer = transport_->peer();
    return context_.receive_batch.drain(
        transport_->socket().fd(),
        [&](std::span<const std::uint8_t> datagram) {
            try {
                enet::parse_datagram(datagram, parsed_);
            } catch (const enet::CRCError&) {
                peer.count_crc_failure();
                return;
            } catch (const enet::ProtocolError&) {
                return;
            }
            peer.on_datagram(parsed_.header, parsed_.commands, datagram.size());
        },
        [&] { peer.deliver_waiting(); });
}

void TarkoPlayer::take(const enet::EnetCommand& command) {
    const auto bytes = command.payload.span();
    const bool bot_event =
        bytes.size() > 3 && bytes[0] == kPacketMagic && bytes[1] == 4 && bytes[2] == kBotEvent;
    if (bot_event && state_ == State::InRoom) {
        if (const auto stamp = find_stamp(bytes))
            record_delivery(stamp->raised_ns, monotonic_ns());
        return;
    }
    auto decoded = protocol_->decode_message(bytes);
    if (!decoded)
        return;
    if (state_ == State::InRoom) {
        advance(*decoded, 0);
        return;
    }
    inbox_.push_back(std::move(*decoded));
}

void TarkoPlayer::advance(const ser::MessageEnvelope& message, std::uint64_t now) {
    using ser::MessageKind;
    switch (message.kind()) {
        case MessageKind::InitResponse:
            if (stage_ != Stage::Init)
                return;
            if (!encrypt_) {
                authenticate();
                return;
            }
            if (auto opening = protocol_->begin_key_exchange();
                opening && transport_->peer().send(*opening, {0, enet::DeliveryMode::Reliable})) {
                stage_ = Stage::KeyExchange;
                transport_->service();
            } else {
                close_transport();
                journey_failed("cannot begin the key exchange");
            }
            return;
        case MessageKind::InternalOperationResponse:
            if (stage_ != Stage::KeyExchange)
                return;
            if (!protocol_->finish_key_exchange(
                    std::get<ser::InternalOperationResponse>(message.message))) {
                close_transport();
                journey_failed("the key exchange failed");
                return;
            }
            authenticate();
            return;
        case MessageKind::OperationResponse:
            on_response(std::get<ser::OperationResponseMessage>(message.message), now);
            return;
        case MessageKind::Event: {
            const auto& event = std::get<ser::EventMessage>(message.message);
            if (event.code == event_code::kJoin || event.code == event_code::kLeave) {
                if (const auto count = actor_count(event.parameters); count >= 0) {
                    actors_ = count;
                    actors_known_ = true;
                }
            } else if (event.code == kBotEvent && state_ == State::InRoom) {
                const auto* data =
                    event.parameters.find_parameter(param::kData).get_if<ser::Bytes>();
                if (const auto stamp = data ? find_stamp(*data) : std::nullopt)
                    record_delivery(stamp->raised_ns, monotonic_ns());
            }
            return;
        }
        default:
            return;
    }
}

void TarkoPlayer::add_provider_parameters(ser::ParameterMap& parameters) const {
    const BotsOptions& options = context_.options;
    if (options.auth_type == 0)
        return;
    parameters[param::kClientAuthenticationType] = ser::Value(options.auth_type);
    std::string query = options.auth_parameters;
    for (auto at = query.find("{player}"); at != std::string::npos; at = query.find("{player}"))
        query.replace(at, 8, std::to_string(id_));
    if (!query.empty())
        parameters[param::kClientAuthenticationParameters] = ser::Value(std::move(query));
    if (!options.auth_data.empty())
        parameters[param::kClientAuthenticationData] = ser::Value(options.auth_data);
}

void TarkoPlayer::authenticate() {
    stage_ = Stage::Authenticate;
    ser::ParameterMap parameters;
    const bool by_app = hop_ == Hop::Name || (hop_ == Hop::Game && context_.options.game_server);
    if (by_app) {
        parameters[param::kApplicationId] = ser::Value(context_.options.app_id);
        parameters[param::kUserId] =
            ser::Value("bot-" + context_.run_id + "-" + std::to_string(id_));
        add_provider_parameters(parameters);
    } else {
        parameters[param::kToken] = ser::Value(token_);
    }
    ser::OperationRequestMessage request;
    request.operation_code = operation::kAuthenticate;
    request.parameters = std::move(parameters);
    if (!send(ser::MessageEnvelope{std::move(request), encrypt_})) {
        close_transport();
        journey_failed("cannot send the authentication");
    }
}

void TarkoPlayer::enter() {
    stage_ = Stage::Enter;
    const bool opens = creator_ && !rejoining_;
    ser::ParameterMap parameters;
    if (hop_ == Hop::Master) {
        if (opens) {
            enter_code_ = operation::kCreateGame;
            parameters[param::kGameId] = ser::Value(game_id_);
        } else if (context_.options.join == JoinMode::Random) {
            enter_code_ = operation::kJoinRandomGame;
        } else {
            enter_code_ = operation::kJoinGame;
            parameters[param::kGameId] = ser::Value(game_id_);
            parameters[param::kCreateIfNotExists] = ser::Value(std::uint8_t{1});
        }
    } else {
        enter_code_ = opens ? operation::kCreateGame : operation::kJoinGame;
        parameters[param::kGameId] = ser::Value(game_id_);
        if (opens) {
            auto properties = ser::make_hashtable();
            (*properties)[ser::Value(std::uint8_t{255})] =
                ser::Value(static_cast<std::uint8_t>(context_.options.room_size));
            parameters[param::kGameProperties] = ser::Value(properties);
        } else if (context_.options.game_server) {
            parameters[param::kCreateIfNotExists] = ser::Value(std::uint8_t{1});
        }
    }
    if (!send_request(enter_code_, std::move(parameters))) {
        close_transport();
        journey_failed("cannot send the request to enter");
    }
}

void TarkoPlayer::on_response(const ser::OperationResponseMessage& response, std::uint64_t now) {
    if (stage_ == Stage::Authenticate && response.operation_code == operation::kAuthenticate) {
        if (response.return_code != return_code::kOk) {
            // The record behind a token is stored when the previous hop's
            // connection has ended on the server: it may not be there yet.
            if (hop_ != Hop::Name && response.return_code == return_code::kNoPersistentPeer) {
                retry_hop_later(now);
                return;
            }
            close_transport();
            journey_failed("the " + std::string(hop_name(int(hop_))) +
                           " refused the authentication with " +
                           std::to_string(response.return_code));
            return;
        }
        if (hop_ != Hop::Name) {
            enter();
            return;
        }
        token_ = text_of(response, param::kToken);
        const auto master = loopback_endpoint(text_of(response, param::kAddress));
        if (!master) {
            close_transport();
            journey_failed("refused master server address '" + text_of(response, param::kAddress) +
                           "': loopback addresses only");
            return;
        }
        begin_hop(Hop::Master, *master, now);
        return;
    }
    if (stage_ != Stage::Enter || response.operation_code != enter_code_)
        return;
    if (response.return_code != return_code::kOk) {
        // No room with a free place yet (random), or the old actor of a player
        // coming back is still being removed: ask again shortly.
        const bool later = response.return_code == return_code::kNoMatchingGame ||
                           response.return_code == return_code::kGameFull ||
                           response.return_code == return_code::kGameAlreadyJoined;
        if (later && ++retries_ <= kMaxRetries) {
            retry_at_ = now + kRetryDelay;
            stage_deadline_ = retry_at_ + kStagePatience;
            return;
        }
        close_transport();
        journey_failed("the " + std::string(hop_name(int(hop_))) + " answered " +
                       std::to_string(response.return_code) + " to operation " +
                       std::to_string(enter_code_) + ": " + response.debug_message.value_or(""));
        return;
    }
    if (hop_ == Hop::Master) {
        token_ = text_of(response, param::kToken);
        if (const auto* id =
                response.parameters.find_parameter(param::kGameId).get_if<std::string>())
            game_id_ = *id;
        const auto game = loopback_endpoint(text_of(response, param::kAddress));
        if (!game) {
            close_transport();
            journey_failed("refused game server address '" + text_of(response, param::kAddress) +
                           "': loopback addresses only");
            return;
        }
        begin_hop(Hop::Game, *game, now);
        return;
    }
    if (const auto count = actor_count(response.parameters); count >= 0) {
        actors_ = count;
        actors_known_ = true;
    }
    stage_ = Stage::InRoom;
    prepare_raise();
    if (creator_)
        room_plan_.opened = true;
    arrived(now == 0 ? monotonic_ns() : now);
}

void TarkoPlayer::retry_hop_later(std::uint64_t now) {
    close_transport();
    if (++retries_ > kMaxRetries) {
        journey_failed("the " + std::string(hop_name(int(hop_))) + " never found the token");
        return;
    }
    retry_at_ = now + kRetryDelay;
    stage_deadline_ = retry_at_ + kStagePatience;
}

bool TarkoPlayer::send(const ser::MessageEnvelope& message) {
    auto bytes = protocol_->encode_message(message);
    if (!bytes || !transport_->peer().send(*bytes, {0, enet::DeliveryMode::Reliable}))
        return false;
    transport_->service();
    return true;
}

bool TarkoPlayer::send_request(std::uint8_t code, ser::ParameterMap parameters) {
    ser::OperationRequestMessage request;
    request.operation_code = code;
    request.parameters = std::move(parameters);
    return send(ser::MessageEnvelope{std::move(request), encrypt_});
}

void TarkoPlayer::prepare_raise() {
    const auto& options = context_.options;
    ser::Bytes data(options.payload, 0x2E);
    write_stamp(data, Stamp{0, id_});
    raise_request_ = ser::OperationRequestMessage{};
    raise_request_.operation_code = operation::kRaiseEvent;
    raise_request_.parameters[param::kCode] = ser::Value(kBotEvent);
    raise_request_.parameters[param::kData] = ser::Value(std::move(data));
    raise_request_.parameters[param::kReceiverGroup] =
        ser::Value(static_cast<std::uint8_t>(options.receivers));
    raise_bytes_.clear();
    if (auto bytes = protocol_->encode_message(ser::MessageEnvelope{raise_request_, false})) {
        raise_bytes_ = std::move(*bytes);
        const auto at = std::search(raise_bytes_.begin(), raise_bytes_.end(),
                                    std::begin(kStampMarker), std::end(kStampMarker));
        stamp_offset_ = static_cast<std::size_t>(at - raise_bytes_.begin());
    }
}

std::uint32_t TarkoPlayer::receivers() const {
    if (!actors_known_)
        return 0;
    switch (context_.options.receivers) {
        case Receivers::Others:
            return static_cast<std::uint32_t>(std::max(actors_ - 1, 0));
        case Receivers::All:
            return static_cast<std::uint32_t>(std::max(actors_, 0));
        case Receivers::MasterClient:
            return actors_ > 0 ? 1 : 0;
    }
    return 0;
}

void TarkoPlayer::raise(std::uint64_t) {
    if (state_ != State::InRoom || !transport_ ||
        stamp_offset_ + kStampSize > raise_bytes_.size()) {
        return;
    }
    const auto mode =
        context_.options.reliable ? enet::DeliveryMode::Reliable : enet::DeliveryMode::Unreliable;
    const std::uint64_t raised = monotonic_ns();
    bool queued = false;
    if (!encrypt_) {
        write_stamp(std::span(raise_bytes_).subspan(stamp_offset_), Stamp{raised, id_});
        queued = transport_->peer().send(raise_bytes_, {0, mode});
    } else {
        // Every encrypted message is encrypted on its own: no template to patch.
        auto* data = raise_request_.parameters.find(param::kData)->get_if<ser::Bytes>();
        write_stamp(*data, Stamp{raised, id_});
        if (auto bytes = protocol_->encode_message(ser::MessageEnvelope{raise_request_, true}))
            queued = transport_->peer().send(*bytes, {0, mode});
    }
    if (queued)
        record_raise(raised, receivers());
    transport_->service();
}

void TarkoPlayer::leave() {
    if (state_ != State::InRoom)
        return;
    --context_.stats.in_room;
    close_transport();
    state_ = State::Waiting;
    rejoining_ = true;
}

void TarkoPlayer::stop() {
    close_transport();
}

}  // namespace tarko::bots
