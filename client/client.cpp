#include "client/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "client/address.hpp"
#include "client/answers.hpp"
#include "enet/transport.hpp"
#include "ser/gp_binary_v16.hpp"
#include "ser/gp_binary_v18.hpp"
#include "server/protocol/wire_codes.hpp"

namespace tarko::client {
namespace {

namespace operation = ::server::operation;
namespace return_code = ::server::return_code;
namespace event_code = ::server::event_code;
namespace receiver_group = ::server::receiver_group;

// The record behind a token is stored when the server has taken the end of
// the previous connection, which may come a moment after the next one
// begins: a hop that is told the token is unknown tries again, 40 times
// 50 ms apart.
constexpr std::uint32_t kRetryDelayMs = 50;
constexpr int kMaxRetries = 40;
// Requests for the master server kept while the client travels there.
constexpr std::size_t kMaxPending = 64;
constexpr std::uint8_t kChannels = 2;
// Cache options 10 to 13 relay like 0 to 3 (the server accepts both).
// An automatic rejoin waits at most this long between journeys (unless
// the configured backoff is longer).
constexpr std::uint32_t kMaxRejoinDelayMs = 30000;
constexpr std::uint8_t kFirstRelayAlias = 10;
constexpr std::uint8_t kLastRelayAlias = 13;

// True when `a` is later than `b` on the wrapping millisecond clock.
bool is_later(std::uint32_t a, std::uint32_t b) {
    return static_cast<std::int32_t>(a - b) > 0;
}

bool valid_cache_option(std::uint8_t option) {
    return option <= ::server::cache_option::kRemoveOfDeparted ||
           (option >= kFirstRelayAlias && option <= kLastRelayAlias);
}

std::uint8_t enter_operation(JoinMode mode) {
    return mode == JoinMode::Create ? operation::kCreateGame : operation::kJoinGame;
}

Outcome refusal(StatusCode code, std::string text) {
    return {code, std::move(text)};
}

// The road failures an automatic rejoin tries again after: the network or a
// server that may be back in a moment. A refused authentication, a protocol
// fault, an unusable address or the caller's own disconnect end it.
bool worth_another_journey(DisconnectReason reason) {
    return reason == DisconnectReason::Timeout || reason == DisconnectReason::Server ||
           reason == DisconnectReason::Refused || reason == DisconnectReason::Network;
}

std::string answer_text(const ser::OperationResponseMessage& response) {
    return fmt::format("{}{}{}", response.return_code, response.debug_message ? ": " : "",
                       response.debug_message.value_or(""));
}

}  // namespace

const std::string Client::empty_;

Client::Client(ClientConfig config) : config_(std::move(config)) {}

Client::~Client() = default;

std::uint32_t Client::now() const {
    return enet::steady_clock().steady_ms();
}

const char* Client::hop_name() const {
    switch (hop_) {
        case Hop::Name:
            return "name server";
        case Hop::Master:
            return "master server";
        case Hop::Game:
            break;
    }
    return "game server";
}

void Client::set_tap(Connection::Tap tap) {
    tap_ = std::move(tap);
    if (connection_)
        connection_->set_tap(tap_);
}

std::uint64_t Client::datagrams_in() const {
    return closed_datagrams_in_ + (connection_ ? connection_->datagrams_in() : 0);
}

std::uint64_t Client::transport_warnings() const {
    return closed_transport_warnings_ + (connection_ ? connection_->transport_warnings() : 0);
}

// ---- the road --------------------------------------------------------------

Outcome Client::connect() {
    if (state_ != ClientState::Idle)
        return refusal(StatusCode::State, "connect: the client is on its way already");
    const std::string& target = direct() ? config_.direct_game_server : config_.name_server;
    const auto resolved = resolve(target);
    if (!resolved.endpoint)
        return refusal(StatusCode::Address, "connect: " + resolved.error);
    if (config_.loopback_only && !is_loopback(*resolved.endpoint))
        return refusal(StatusCode::Address, "connect: " + target + " is not on this machine");
    token_.clear();
    user_id_.clear();
    retries_ = 0;
    name_server_.reset();
    home_.reset();
    if (direct())
        home_ = *resolved.endpoint;
    else
        name_server_ = *resolved.endpoint;
    if (!begin_hop(direct() ? Hop::Game : Hop::Name, *resolved.endpoint))
        return refusal(StatusCode::Network, "connect: " + open_error_);
    state_ = ClientState::Connecting;
    return Outcome::success();
}

Outcome Client::disconnect() {
    if (state_ == ClientState::Idle)
        return refusal(StatusCode::State, "disconnect: the client is not connected");
    fail(DisconnectReason::Caller, "disconnected by the caller");
    return Outcome::success();
}

void Client::retire_connection() {
    if (!connection_)
        return;
    closed_datagrams_in_ += connection_->datagrams_in();
    closed_transport_warnings_ += connection_->transport_warnings();
    connection_->close();
    connection_.reset();
}

bool Client::begin_hop(Hop hop, const enet::EnetEndpoint& to) {
    retire_connection();
    hop_ = hop;
    hop_address_ = to;
    stage_ = Stage::Connecting;
    stage_deadline_ = now() + config_.timeout_ms;
    connection_ = std::make_unique<Connection>(ConnectionOptions{config_.timeout_ms, kChannels});
    ++connection_serial_;
    if (tap_)
        connection_->set_tap(tap_);
    if (!connection_->open(to)) {
        open_error_ = connection_->last_error();
        connection_.reset();
        stage_ = Stage::Waiting;
        return false;
    }
    return true;
}

bool Client::travel(Hop hop, const std::string& address) {
    const char* from = hop_name();
    const auto resolved = resolve(address);
    if (!resolved.endpoint) {
        fail(DisconnectReason::Address, fmt::format("the {} named '{}': {}", from, address,
                                                    resolved.error));
        return false;
    }
    if (config_.loopback_only && !is_loopback(*resolved.endpoint)) {
        fail(DisconnectReason::Address,
             fmt::format("the {} named {}, which is not on this machine", from, address));
        return false;
    }
    if (!begin_hop(hop, *resolved.endpoint)) {
        fail(DisconnectReason::Network, open_error_);
        return false;
    }
    return true;
}

void Client::retry_hop_later() {
    retire_connection();
    ++retries_;
    stage_ = Stage::Waiting;
    retry_at_ = now() + kRetryDelayMs;
}

void Client::go_home() {
    if (!home_) {
        fail(DisconnectReason::Protocol, "no master server to return to");
        return;
    }
    retries_ = 0;
    if (!begin_hop(direct() ? Hop::Game : Hop::Master, *home_))
        fail(DisconnectReason::Network, open_error_);
}

void Client::service(bool read_socket) {
    if (state_ == ClientState::Idle)
        return;
    if (stage_ == Stage::Waiting) {
        if (retry_at_ == 0 || is_later(retry_at_, now()))
            return;
        retry_at_ = 0;
        if (!begin_hop(hop_, hop_address_)) {
            fail(DisconnectReason::Network, open_error_);
            return;
        }
    }
    Connection* const current = connection_.get();
    if (current == nullptr)
        return;
    // Acting on a message may end this hop (and a new connection may take
    // the old one's place in memory): the serial tells them apart.
    const std::uint64_t hop = connection_serial_;
    const auto same_hop = [&] { return connection_serial_ == hop && connection_; };
    if (read_socket)
        current->service();
    else
        current->flush();
    if (stage_ == Stage::Connecting && current->connected()) {
        if (!current->send_init(1, config_.protocol_minor)) {
            fail(DisconnectReason::Protocol, "cannot send the Init: " + current->last_error());
            return;
        }
        current->flush();
        stage_ = Stage::Init;
        stage_deadline_ = now() + config_.timeout_ms;
    }
    // What else the hop brought belongs to it, not to the next one.
    while (same_hop()) {
        auto received = current->next_payload();
        if (!received)
            break;
        auto decoded = current->protocol().decode_message(received->payload.span());
        if (!decoded)
            continue;
        on_message(*decoded, received->channel, received->mode != enet::DeliveryMode::Unreliable &&
                                                    received->mode != enet::DeliveryMode::Unsequenced);
    }
    if (same_hop() && current->closed()) {
        on_closed();
        return;
    }
    if (join_retry_at_ != 0 && is_later(now(), join_retry_at_) && stage_ == Stage::Ready) {
        join_retry_at_ = 0;
        send_pending();
    }
    if (connection_ && waits_for_answer() && is_later(now(), stage_deadline_)) {
        fail(DisconnectReason::Timeout,
             fmt::format("no answer from the {} at {} within {} ms", hop_name(),
                         enet::endpoint_text(hop_address_), config_.timeout_ms));
    }
}

bool Client::waits_for_answer() const {
    switch (stage_) {
        case Stage::Ready:
        case Stage::InRoom:
        case Stage::Waiting:
            return false;
        default:
            return true;
    }
}

void Client::after_handshake() {
    stage_deadline_ = now() + config_.timeout_ms;
    stage_ = Stage::Authenticate;
    bool sent = false;
    switch (hop_) {
        case Hop::Name:
            if (config_.ask_regions) {
                stage_ = Stage::Regions;
                sent = send_request(regions_request());
            } else {
                sent = send_request(authenticate_by_app(
                    config_.app_id, config_.app_version,
                    config_.user_id.empty() ? user_id_ : config_.user_id, credentials()));
            }
            break;
        case Hop::Master:
            sent = send_request(authenticate_by_token(token_, true));
            break;
        case Hop::Game:
            sent = token_.empty()
                       ? send_request(authenticate_by_app(config_.app_id, config_.app_version,
                                                          config_.user_id, credentials()))
                       : send_request(authenticate_by_token(token_, false));
            break;
    }
    if (!sent)
        fail(DisconnectReason::Protocol,
             fmt::format("cannot send to the {}: {}", hop_name(), connection_->last_error()));
}

void Client::on_message(const ser::MessageEnvelope& message, std::uint8_t channel, bool reliable) {
    switch (message.kind()) {
        case ser::MessageKind::InitResponse:
            if (stage_ != Stage::Init)
                return;
            if (!config_.encrypt) {
                after_handshake();
                return;
            }
            if (!connection_->begin_key_exchange()) {
                fail(DisconnectReason::Protocol, connection_->last_error());
                return;
            }
            connection_->flush();
            stage_ = Stage::KeyExchange;
            stage_deadline_ = now() + config_.timeout_ms;
            return;
        case ser::MessageKind::InternalOperationResponse: {
            if (stage_ != Stage::KeyExchange)
                return;
            const auto done = connection_->finish_key_exchange(
                std::get<ser::InternalOperationResponse>(message.message));
            if (!done) {
                fail(DisconnectReason::Protocol, fmt::format("the key exchange with the {} failed: {}",
                                                             hop_name(), done.error().message));
                return;
            }
            after_handshake();
            return;
        }
        case ser::MessageKind::OperationResponse:
            on_response(std::get<ser::OperationResponseMessage>(message.message));
            return;
        case ser::MessageKind::Event:
            on_event(std::get<ser::EventMessage>(message.message), channel, reliable);
            return;
        default:
            return;
    }
}

void Client::on_event(const ser::EventMessage& message, std::uint8_t channel, bool reliable) {
    if (hop_ == Hop::Master) {
        if (auto event = read_lobby_event(message))
            emit(std::move(*event));
        return;
    }
    if (hop_ != Hop::Game || (stage_ != Stage::InRoom && stage_ != Stage::Leaving))
        return;
    auto event = read_room_event(message, actor_, channel, reliable);
    if (!event)
        return;
    if (event->kind == EventKind::ActorJoined) {
        if (!event->actors.empty())
            actors_ = event->actors;
        else
            actors_.push_back(event->actor);
        event->actors = actors_;
        event->master_client = master_client_;
    } else if (event->kind == EventKind::ActorLeft) {
        actors_ = event->actors;
        if (event->master_client != 0)
            master_client_ = event->master_client;
        event->master_client = master_client_;
    }
    emit(std::move(*event));
}

void Client::on_response(const ser::OperationResponseMessage& response) {
    const auto code = response.operation_code;
    if (stage_ == Stage::Regions && code == operation::kGetRegions) {
        on_regions(response);
        return;
    }
    if (stage_ == Stage::Authenticate && code == operation::kAuthenticate) {
        on_authenticated(response);
        return;
    }
    if (hop_ == Hop::Master && (stage_ == Stage::Ready || stage_ == Stage::MasterJoin)) {
        on_master_answer(response);
        return;
    }
    if (hop_ == Hop::Game && stage_ == Stage::Enter && code == join_operation_) {
        on_entered(response);
        return;
    }
    if (hop_ == Hop::Game && (stage_ == Stage::InRoom || stage_ == Stage::Leaving)) {
        on_room_answer(response);
        return;
    }
    if (response.return_code != return_code::kOk)
        refused(response);
}

void Client::on_regions(const ser::OperationResponseMessage& response) {
    std::string chosen;
    if (response.return_code == return_code::kOk) {
        const auto regions = read_regions(response);
        ClientEvent event;
        event.kind = EventKind::Regions;
        event.content = regions_table(regions);
        emit(std::move(event));
        for (const auto& [code, address] : regions) {
            if (code == config_.region)
                chosen = address;
        }
    } else {
        refused(response);
    }
    if (!config_.region.empty() && chosen.empty()) {
        fail(DisconnectReason::Address,
             "the name server offers no region '" + config_.region + "'");
        return;
    }
    region_address_ = chosen;
    stage_ = Stage::Authenticate;
    stage_deadline_ = now() + config_.timeout_ms;
    if (!send_request(authenticate_by_app(config_.app_id, config_.app_version,
                                          config_.user_id.empty() ? user_id_ : config_.user_id,
                                          credentials()))) {
        fail(DisconnectReason::Protocol, "cannot send the authentication: " +
                                             connection_->last_error());
    }
}

void Client::on_authenticated(const ser::OperationResponseMessage& response) {
    if (response.return_code != return_code::kOk) {
        if (hop_ != Hop::Name && response.return_code == return_code::kNoPersistentPeer) {
            if (retries_ < kMaxRetries) {
                retry_hop_later();
                return;
            }
            // The server this client comes back from kept its record (one
            // in another process): the name server issues a new one.
            if (hop_ == Hop::Master && !user_id_.empty() && name_server_) {
                retries_ = 0;
                if (!begin_hop(Hop::Name, *name_server_))
                    fail(DisconnectReason::Network, open_error_);
                return;
            }
        }
        const char* where = hop_name();
        refused(response);
        fail(DisconnectReason::Authentication,
             fmt::format("the {} refused the authentication: {}", where, answer_text(response)));
        return;
    }
    const auto answer = read_authentication(response);
    retries_ = 0;
    switch (hop_) {
        case Hop::Name: {
            token_ = answer.token;
            if (!answer.user_id.empty())
                user_id_ = answer.user_id;
            const std::string master = region_address_.empty() ? answer.address : region_address_;
            const bool first = state_ == ClientState::Connecting;
            if (first) {
                state_ = ClientState::Lobby;
                ClientEvent event;
                event.kind = EventKind::Connected;
                event.message = user_id_;
                emit(std::move(event));
            }
            if (travel(Hop::Master, master))
                home_ = hop_address_;
            return;
        }
        case Hop::Master:
            if (!answer.token.empty())
                token_ = answer.token;
            stage_ = Stage::Ready;
            send_pending();
            return;
        case Hop::Game:
            if (token_.empty()) {
                // A game server reached directly: it is home.
                stage_ = Stage::Ready;
                if (state_ == ClientState::Connecting) {
                    state_ = ClientState::Lobby;
                    ClientEvent event;
                    event.kind = EventKind::Connected;
                    emit(std::move(event));
                }
                send_pending();
                return;
            }
            send_enter(false);
            return;
    }
}

void Client::send_enter(bool create) {
    join_operation_ = enter_operation(join_->mode);
    stage_ = Stage::Enter;
    stage_deadline_ = now() + config_.timeout_ms;
    if (!send_request(enter_request(*join_, game_id_, join_operation_, create)))
        fail(DisconnectReason::Protocol, "cannot send the request to enter: " +
                                             connection_->last_error());
}

void Client::send_pending() {
    if (stage_ != Stage::Ready)
        return;
    if (hop_ == Hop::Game) {
        if (join_) {
            game_id_ = join_->game_id;
            send_enter(join_->mode == JoinMode::JoinOrCreate);
        }
        return;
    }
    while (!pending_.empty()) {
        const auto request = std::move(pending_.front());
        pending_.pop_front();
        send_request(request);
    }
    if (join_ && join_retry_at_ == 0) {
        join_operation_ = master_join_operation(join_->mode);
        stage_ = Stage::MasterJoin;
        stage_deadline_ = now() + config_.timeout_ms;
        if (!send_request(master_join_request(*join_, lobby())))
            fail(DisconnectReason::Protocol, "cannot send the join: " + connection_->last_error());
    }
}

void Client::on_master_answer(const ser::OperationResponseMessage& response) {
    const auto code = response.operation_code;
    if (stage_ == Stage::MasterJoin && code == join_operation_) {
        // A room another client has just opened on the master server is not
        // there yet until that client has entered it on its game server:
        // joining it is asked again a little later, for as long as a request
        // may take (a busy server's opener may need seconds).
        if (join_->mode == JoinMode::JoinOrCreate &&
            response.return_code == return_code::kGameDoesNotExist &&
            join_retries_ < static_cast<int>(config_.timeout_ms / kRetryDelayMs)) {
            ++join_retries_;
            stage_ = Stage::Ready;
            join_retry_at_ = now() + kRetryDelayMs;
            return;
        }
        join_retries_ = 0;
        if (response.return_code != return_code::kOk) {
            if (auto_rejoining())
                rejoin_failed(code, response.return_code, response.debug_message.value_or(""));
            else
                refused(response);
            join_.reset();
            stage_ = Stage::Ready;
            state_ = ClientState::Lobby;
            return;
        }
        const auto location = read_room_location(response);
        game_id_ = location.game_id.empty() ? join_->game_id : location.game_id;
        if (!location.token.empty())
            token_ = location.token;
        game_server_ = location.address;
        travel(Hop::Game, location.address);
        return;
    }
    if (response.return_code != return_code::kOk) {
        refused(response);
        return;
    }
    if (code == operation::kSqlGameList)
        emit(read_game_list_answer(response));
    else if (code == operation::kLobbyStatistics)
        emit(read_lobby_statistics(response.parameters));
}

void Client::on_entered(const ser::OperationResponseMessage& response) {
    if (response.return_code != return_code::kOk) {
        if (auto_rejoining())
            rejoin_failed(response.operation_code, response.return_code,
                          response.debug_message.value_or(""));
        else
            refused(response);
        join_.reset();
        game_id_.clear();
        state_ = ClientState::Lobby;
        go_home();
        return;
    }
    auto event = read_entered(response, game_id_);
    // Only a rejoin-only join tells for sure that the seat was taken back.
    if (join_->mode == JoinMode::RejoinOnly)
        event.kind = EventKind::Rejoined;
    rejoin_attempt_ = 0;
    event.message = direct() ? config_.direct_game_server : game_server_;
    actor_ = event.actor;
    actors_ = event.actors;
    master_client_ = event.master_client;
    join_.reset();
    state_ = ClientState::InRoom;
    stage_ = Stage::InRoom;
    emit(std::move(event));
}

void Client::on_room_answer(const ser::OperationResponseMessage& response) {
    switch (response.operation_code) {
        case operation::kLeave:
            if (stage_ == Stage::Leaving) {
                emit_left();
                go_home();
            }
            return;
        case operation::kSetProperties: {
            const std::int32_t target = property_targets_.empty() ? 0 : property_targets_.front();
            if (!property_targets_.empty())
                property_targets_.pop_front();
            if (response.return_code != return_code::kOk) {
                refused(response);
                return;
            }
            ClientEvent event;
            event.kind = EventKind::PropertiesSet;
            event.target_actor = target;
            emit(std::move(event));
            return;
        }
        default:
            if (response.return_code != return_code::kOk)
                refused(response);
            return;
    }
}

void Client::on_closed() {
    const auto reason = connection_->close_reason();
    const std::string where = fmt::format("the {} at {}", hop_name(),
                                          enet::endpoint_text(hop_address_));
    if (stage_ == Stage::Leaving) {
        emit_left();
        go_home();
        return;
    }
    // Silence is what a network change or a sleeping laptop looks like; a
    // server that ended the connection (a takeover, a kick) meant it.
    if (stage_ == Stage::InRoom && reason == CloseReason::TimedOut &&
        begin_auto_rejoin(DisconnectReason::Timeout, where + " stopped answering")) {
        return;
    }
    switch (reason) {
        case CloseReason::Refused:
            fail(DisconnectReason::Refused, "nothing listens at " + where);
            return;
        case CloseReason::TimedOut:
            fail(DisconnectReason::Timeout,
                 stage_ == Stage::Connecting ? "no answer from " + where : where + " stopped answering");
            return;
        default:
            fail(DisconnectReason::Server, where + " ended the connection");
            return;
    }
}

bool Client::begin_auto_rejoin(DisconnectReason reason, const std::string& why) {
    const bool road_known = direct() ? home_.has_value() : name_server_.has_value();
    if (!config_.auto_rejoin || game_id_.empty() || !road_known)
        return false;
    ClientEvent event;
    event.kind = EventKind::Rejoining;
    event.game_id = game_id_;
    event.code = static_cast<std::uint8_t>(reason);
    event.message = why;
    JoinRequest request;
    request.mode = JoinMode::RejoinOnly;
    request.game_id = game_id_;
    reset_room();
    join_ = std::move(request);
    state_ = ClientState::Rejoining;
    rejoin_attempt_ = 1;
    emit(std::move(event));
    start_rejoin_attempt(0);
    return true;
}

void Client::start_rejoin_attempt(std::uint32_t delay_ms) {
    retire_connection();
    pending_.clear();
    property_targets_.clear();
    retries_ = 0;
    join_retries_ = 0;
    join_retry_at_ = 0;
    // Every journey begins with a fresh authentication, under the same user
    // id: the seat is that user's.
    token_.clear();
    hop_ = direct() ? Hop::Game : Hop::Name;
    hop_address_ = direct() ? *home_ : *name_server_;
    if (delay_ms == 0) {
        if (!begin_hop(hop_, hop_address_))
            fail(DisconnectReason::Network, open_error_);
        return;
    }
    stage_ = Stage::Waiting;
    retry_at_ = now() + delay_ms;
    if (retry_at_ == 0)
        retry_at_ = 1;
}

std::uint32_t Client::rejoin_delay(std::uint32_t attempt) const {
    std::uint32_t delay = config_.rejoin_backoff_ms;
    for (std::uint32_t i = 2; i < attempt && delay < kMaxRejoinDelayMs; ++i)
        delay = std::min(delay * 2, kMaxRejoinDelayMs);
    return delay;
}

void Client::rejoin_failed(std::uint8_t operation, std::int32_t code, std::string why) {
    ClientEvent event;
    event.kind = EventKind::RejoinFailed;
    event.game_id = join_ ? join_->game_id : std::string();
    event.code = operation;
    event.return_code = code;
    event.message = std::move(why);
    rejoin_attempt_ = 0;
    emit(std::move(event));
}

// ---- what the caller asks for ----------------------------------------------

Outcome Client::join(JoinRequest request) {
    switch (state_) {
        case ClientState::Lobby:
            break;
        case ClientState::Idle:
            return refusal(StatusCode::State, "join: not connected");
        case ClientState::Connecting:
            return refusal(StatusCode::State, "join: not authenticated yet (wait for Connected)");
        case ClientState::Joining:
            return refusal(StatusCode::State, "join: a join is under way already");
        case ClientState::InRoom:
        case ClientState::Leaving:
            return refusal(StatusCode::State, "join: in a room already (leave it first)");
        case ClientState::Rejoining:
            return refusal(StatusCode::State, "join: the client is on its way back into its room");
    }
    const bool needs_id = request.mode == JoinMode::JoinOrCreate ||
                          request.mode == JoinMode::JoinExisting || is_rejoin(request.mode);
    if (needs_id && request.game_id.empty())
        return refusal(StatusCode::Argument, "join: this join needs a room id");
    if (direct() && request.mode == JoinMode::Random)
        return refusal(StatusCode::Argument,
                       "join: a game server reached directly joins rooms by id only");
    if (direct() && request.game_id.empty())
        return refusal(StatusCode::Argument, "join: a game server reached directly needs a room id");
    // Properties the protocol cannot carry are refused now, not on the way.
    // Encoding in clear touches no key: one object of each protocol serves.
    static const ser::GpBinaryV18 v18;
    static const ser::GpBinaryV16 v16;
    const ser::IProtocol& protocol = config_.protocol_minor == 6
                                         ? static_cast<const ser::IProtocol&>(v16)
                                         : static_cast<const ser::IProtocol&>(v18);
    for (const auto& message : {master_join_request(request, lobby()),
                                enter_request(request, request.game_id, 0, false)}) {
        if (auto encoded = protocol.encode_message(ser::MessageEnvelope{message, false}); !encoded)
            return refusal(StatusCode::Send, "join: " + encoded.error().message);
    }
    join_ = std::move(request);
    join_retries_ = 0;
    join_retry_at_ = 0;
    state_ = ClientState::Joining;
    send_pending();
    return Outcome::success();
}

Outcome Client::rejoin(const std::string& game_id) {
    if (game_id.empty())
        return refusal(StatusCode::Argument, "rejoin: the room id is empty");
    JoinRequest request;
    request.mode = JoinMode::RejoinOnly;
    request.game_id = game_id;
    auto outcome = join(std::move(request));
    if (!outcome.ok() && outcome.text.starts_with("join:"))
        outcome.text.replace(0, 5, "rejoin:");
    return outcome;
}

Outcome Client::leave(bool keep_seat) {
    if (state_ != ClientState::InRoom)
        return refusal(StatusCode::State, "leave: not in a room");
    if (!send_request(leave_request(keep_seat)))
        return refusal(StatusCode::Send, "leave: " + connection_->last_error());
    state_ = ClientState::Leaving;
    stage_ = Stage::Leaving;
    stage_deadline_ = now() + config_.timeout_ms;
    return Outcome::success();
}

Outcome Client::send_in_room(const char* what, const ser::OperationRequestMessage& request,
                             enet::SendOptions options) {
    if (state_ != ClientState::InRoom || !connection_)
        return refusal(StatusCode::State, std::string(what) + ": not in a room");
    if (!connection_->send_request(request, config_.encrypt, options))
        return refusal(StatusCode::Send, std::string(what) + ": " + connection_->last_error());
    return Outcome::success();
}

Outcome Client::raise_event(const RaiseRequest& request) {
    if (request.code > event_code::kHighestRaisable)
        return refusal(StatusCode::Argument,
                       fmt::format("raise_event: code {} belongs to the server (0 to {} are the "
                                   "game's)",
                                   request.code, event_code::kHighestRaisable));
    if (!request.target_actors && request.receivers > receiver_group::kMasterClient)
        return refusal(StatusCode::Argument,
                       fmt::format("raise_event: no receiver group {}", request.receivers));
    if (!valid_cache_option(request.cache))
        return refusal(StatusCode::Argument,
                       fmt::format("raise_event: no cache option {}", request.cache));
    if (request.channel >= kChannels)
        return refusal(StatusCode::Argument,
                       fmt::format("raise_event: no channel {} (0 or 1)", request.channel));
    const auto mode = request.reliable ? enet::DeliveryMode::Reliable : enet::DeliveryMode::Unreliable;
    return send_in_room("raise_event", raise_request(request), {request.channel, mode});
}

Outcome Client::set_properties(std::int32_t actor, ser::HashtablePtr properties,
                               ser::HashtablePtr expected) {
    if (!properties)
        return refusal(StatusCode::Null, "set_properties: no properties");
    auto outcome = send_in_room("set_properties", set_properties_request(actor, properties, expected));
    if (outcome.ok())
        property_targets_.push_back(actor);
    return outcome;
}

Outcome Client::change_groups(std::optional<std::vector<std::uint8_t>> remove,
                              std::optional<std::vector<std::uint8_t>> add) {
    return send_in_room("change_groups", change_groups_request(remove, add));
}

Outcome Client::queue_at_master(const char* what, ser::OperationRequestMessage request) {
    if (direct())
        return refusal(StatusCode::State, std::string(what) + ": no master server on this road");
    if (state_ != ClientState::Lobby)
        return refusal(StatusCode::State, std::string(what) + ": only in the lobby");
    if (hop_ == Hop::Master && stage_ == Stage::Ready) {
        if (!send_request(request))
            return refusal(StatusCode::Send, std::string(what) + ": " + connection_->last_error());
        return Outcome::success();
    }
    if (pending_.size() >= kMaxPending)
        return refusal(StatusCode::State,
                       std::string(what) + ": too many requests wait for the master server");
    pending_.push_back(std::move(request));
    return Outcome::success();
}

Outcome Client::join_lobby(LobbyChoice lobby) {
    return queue_at_master("join_lobby", join_lobby_request(lobby));
}

Outcome Client::leave_lobby() {
    return queue_at_master("leave_lobby", leave_lobby_request());
}

Outcome Client::list_games(const std::string& sql_filter) {
    return queue_at_master("list_games", game_list_request(lobby(), sql_filter));
}

Outcome Client::lobby_statistics() {
    return queue_at_master("lobby_statistics", lobby_statistics_request());
}

// ---- bookkeeping -----------------------------------------------------------

bool Client::send_request(const ser::OperationRequestMessage& request, enet::SendOptions options) {
    if (!connection_ || !connection_->send_request(request, config_.encrypt, options))
        return false;
    connection_->flush();
    return true;
}

void Client::refused(const ser::OperationResponseMessage& response) {
    ClientEvent event;
    event.kind = EventKind::Error;
    event.code = response.operation_code;
    event.return_code = response.return_code;
    event.message = response.debug_message.value_or("");
    if (event.message.empty() && response.operation_code == operation::kSetProperties)
        event.message = "the properties do not hold the expected values";
    emit(std::move(event));
}

void Client::emit(ClientEvent event) {
    events_.push_back(std::move(event));
}

std::optional<ClientEvent> Client::poll() {
    if (events_.empty())
        return std::nullopt;
    ClientEvent event = std::move(events_.front());
    events_.pop_front();
    return event;
}

void Client::emit_left() {
    ClientEvent event;
    event.kind = EventKind::Left;
    event.game_id = game_id_;
    reset_room();
    state_ = ClientState::Lobby;
    emit(std::move(event));
}

void Client::reset_room() {
    game_id_.clear();
    actor_ = 0;
    actors_.clear();
    master_client_ = 0;
    property_targets_.clear();
}

void Client::fail(DisconnectReason reason, std::string text) {
    if (auto_rejoining()) {
        if (worth_another_journey(reason) && rejoin_attempt_ < config_.rejoin_attempts) {
            ++rejoin_attempt_;
            start_rejoin_attempt(rejoin_delay(rejoin_attempt_));
            return;
        }
        if (reason != DisconnectReason::Caller)
            rejoin_failed(0, 0, text);
        rejoin_attempt_ = 0;
    }
    retire_connection();
    state_ = ClientState::Idle;
    stage_ = Stage::Waiting;
    retry_at_ = 0;
    join_retry_at_ = 0;
    join_.reset();
    pending_.clear();
    reset_room();
    ClientEvent event;
    event.kind = EventKind::Disconnected;
    event.code = static_cast<std::uint8_t>(reason);
    event.message = std::move(text);
    emit(std::move(event));
}

}  // namespace tarko::client
