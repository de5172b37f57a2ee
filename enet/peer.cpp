#include "enet/peer.hpp"

#include <algorithm>
#include <random>

#include "fmt/format.h"

namespace tarko::enet {
namespace {

constexpr std::uint32_t kRetransmitCheckInterval = 25;
// An idle peer is woken for its keep-alive this long after the ping falls
// due. A client that keeps its own connection alive pings on the same
// schedule; its ping, arriving first, is answered in a flush that finds our
// ping due as well, so the acknowledgement and our ping share one datagram
// (three datagrams per idle connection and interval instead of four).
constexpr std::uint32_t kKeepAliveGrace = 50;
// Reliable bytes a peer keeps unacknowledged at once. Far below the
// receiver's per-tick buffer limit, so a large message cannot arrive in one
// burst that the receiver must treat as abuse.
constexpr std::size_t kMaxBytesInFlight = 128 * 1024;
// A sample beyond any sensible round trip; keeps the estimate from growing
// without bound on forged acknowledgement times.
constexpr std::int32_t kMaxRttSample = 60000;
constexpr std::uint32_t kMaxRetransmitTimeout = 1U << 30;
constexpr char kReliableWindowError[] =
    "Receive window `incoming_reliable` is too small! Dropping reliable packet!";
constexpr char kUnreliableWindowError[] =
    "Receive window `incoming_unreliable` is too small! Dropping unreliable packet!";
constexpr char kBufferFootprintError[] =
    "Peer exceeded maximum buffer memory footprint, disconnecting!";
constexpr char kSendQueueOverLimit[] =
    "Send queue over its limit of {} bytes: the client does not keep up, disconnecting!";
constexpr char kSendQueueStuck[] =
    "Send queue has not drained for {} s: the client does not keep up, disconnecting!";

// The generator is seeded on the first call and then shared by all peers in the process. An
// accepting peer replaces the value drawn here with the one passed to init_incoming.
std::uint32_t random_challenge() {
    static std::mt19937 generator{std::random_device{}()};
    return static_cast<std::uint32_t>(generator());
}

// Types outside this list, unknown values included, count as not data: they skip the channel
// lookup and the admission check in on_datagram.
bool is_data(std::uint8_t type) {
    switch (static_cast<EnetCommandType>(type)) {
        case EnetCommandType::SendReliable:
        case EnetCommandType::SendUnreliable:
        case EnetCommandType::SendFragment:
        case EnetCommandType::SendUnsequenced:
        case EnetCommandType::SendReliableUnsequenced:
        case EnetCommandType::SendUnsequencedFragment:
            return true;
        default:
            return false;
    }
}

// The command that carries a payload sent in `mode` whole (not in fragments).
EnetCommandType whole_payload_type(DeliveryMode mode) {
    switch (mode) {
        case DeliveryMode::Reliable:
            return EnetCommandType::SendReliable;
        case DeliveryMode::Unsequenced:
            return EnetCommandType::SendUnsequenced;
        case DeliveryMode::ReliableUnsequenced:
            return EnetCommandType::SendReliableUnsequenced;
        case DeliveryMode::Unreliable:
            break;
    }
    return EnetCommandType::SendUnreliable;
}

bool is_ack(std::uint8_t type) {
    return type == to_wire(EnetCommandType::Ack) ||
           type == to_wire(EnetCommandType::AckUnsequenced);
}

// Whether a sent command is matched by an AckUnsequenced (else by an Ack).
bool acked_unsequenced(const EnetCommandHeader& h) {
    return delivery_mode(h.flags) == DeliveryMode::ReliableUnsequenced ||
           h.is(EnetCommandType::SendReliableUnsequenced) ||
           h.is(EnetCommandType::SendUnsequencedFragment);
}

// Signed distance a - b on the wrapping 32-bit clock.
std::int32_t clock_diff(std::uint32_t a, std::uint32_t b) {
    // The unsigned subtraction wraps, so a = 5 and b = 0xFFFFFFFB give 10. The sign is right while
    // the two times are less than 2^31 ms apart.
    return static_cast<std::int32_t>(a - b);
}

// Bytes of memory a command waiting in a send queue keeps alive.
std::size_t queued_cost(const EnetCommand& command) {
    return sizeof(OutgoingCommand) + command.payload.footprint();
}

std::size_t buffer_limit(const EnetPeerConfig& config) {
    // Four times the size limit, so 1 MiB allows 4 MiB. Capping the limit at 1 << 28 first keeps
    // the product at or below 1 << 30, which fits even a 32-bit size_t.
    return static_cast<std::size_t>(std::min<std::uint64_t>(config.size_limit, 1U << 28) * 4);
}

}  // namespace

EnetPeer::EnetPeer(const EnetPeerConfig& config, EnetClock& clock)
    : config_(config), clock_(clock), challenge_(random_challenge()) {
    // The peer's own copy is clamped, so config() and the Connect payload report the MTU in use,
    // not the one asked for.
    config_.mtu = std::clamp(config_.mtu, kMinMtu, kMaxMtu);
    // A time base of 0 asks for a peer clock that starts at about zero now.
    if (config_.time_base == 0)
        config_.time_base = clock_.steady_ms();
    // The extra last slot belongs to the control channel: with 2 channels, slots 0 and 1 carry
    // data and slot 2 control. The vector is not resized after this, so loops over it survive
    // callbacks that create channels.
    channels_.resize(std::size_t{config_.channel_count} + 1);
}

EnetPeer::~EnetPeer() = default;

std::uint32_t EnetPeer::now_ms() const {
    return clock_.steady_ms() - config_.time_base;
}

void EnetPeer::set_state_callback(StateCallback callback) {
    // An empty function is stored as a null pointer, so callers test just the pointer before the
    // call.
    state_callback_ =
        callback ? std::make_shared<const StateCallback>(std::move(callback)) : nullptr;
}

void EnetPeer::set_command_callback(CommandCallback callback) {
    command_callback_ =
        callback ? std::make_shared<const CommandCallback>(std::move(callback)) : nullptr;
}

void EnetPeer::set_log_callback(LogCallback callback) {
    log_callback_ = callback ? std::make_shared<const LogCallback>(std::move(callback)) : nullptr;
}

void EnetPeer::set_refill_callback(std::function<void()> callback) {
    refill_callback_ =
        callback ? std::make_shared<const std::function<void()>>(std::move(callback)) : nullptr;
    if (refill_callback_)
        request_service();
}

void EnetPeer::count_queued(const EnetCommand& command, bool leaving) {
    const std::size_t cost = queued_cost(command);
    if (leaving) {
        queued_bytes_ -= std::min(cost, queued_bytes_);
        return;
    }
    // The clock of the last datagram or flush: close enough for a limit of
    // seconds, and no clock read on every send.
    if (queued_bytes_ == 0)
        queued_since_ = now_;
    queued_bytes_ += cost;
    if (config_.send_queue_limit != 0 && queued_bytes_ > config_.send_queue_limit)
        send_queue_over_ = true;
}

bool EnetPeer::cut_if_behind() {
    const bool over = send_queue_over_;
    const bool stuck = !over && config_.send_backlog_limit_ms != 0 && queued_bytes_ != 0 &&
                       clock_diff(now_ms(), queued_since_) >
                           static_cast<std::int32_t>(config_.send_backlog_limit_ms);
    if (!over && !stuck)
        return false;
    std::string line = over ? fmt::format(kSendQueueOverLimit, config_.send_queue_limit)
                            : fmt::format(kSendQueueStuck, config_.send_backlog_limit_ms / 1000);
    bool write = true;
    if (counters_) {
        ++(over ? counters_->send_queue_cuts : counters_->send_backlog_cuts);
        // One line per cut connection, and few of them across the port.
        const auto verdict = counters_->cut_lines.admit(now_ms());
        write = verdict.write;
        if (write && verdict.suppressed_before != 0)
            line += fmt::format(" ({} more connections cut without a line before)",
                                verdict.suppressed_before);
    }
    if (write)
        log(LogLevel::Warning, line);
    disconnect(true);
    return true;
}

// The callback is held by a local reference while it runs, so it may replace
// itself without disturbing the call in progress.
void EnetPeer::set_state(EnetConnectionState state) {
    if (state == state_)
        return;
    // The new state is stored before the callback runs, so a callback that calls back into the
    // peer already sees it. It may also move the state on, so code after set_state cannot assume
    // the state it asked for.
    state_ = state;
    if (state == EnetConnectionState::Disconnected) {
        // After a disconnect no further bad input would bring out the pending count, so it is
        // written now.
        report_suppressed_bad_input();
        // The server drops a disconnected peer from its tables when it next
        // services it.
        request_service();
    }
    if (auto callback = state_callback_)
        (*callback)(state);
}

void EnetPeer::request_service() {
    if (service_requests_)
        service_requests_->request(peer_id_);
}

void EnetPeer::log(LogLevel level, const std::string& text) {
    if (auto callback = log_callback_)
        (*callback)(level, text);
}

void EnetPeer::log_bad_input(LogLevel level, const std::string& text) {
    const auto verdict = bad_input_log_.admit(now_ms());
    // The summary of held-back lines goes out before the new line, which keeps the log in the
    // order of events.
    if (verdict.suppressed_before != 0)
        log(LogLevel::Warning, bad_input_log_.summary(verdict.suppressed_before));
    if (verdict.write)
        log(level, text);
}

void EnetPeer::report_suppressed_bad_input() {
    if (const auto count = bad_input_log_.take_suppressed(); count != 0)
        log(LogLevel::Warning, bad_input_log_.summary(count));
}

// Channels are created on first use, so an idle channel costs one null pointer. Each gets the
// peer's held_bytes_, which makes the limit checked in reserve a total over all channels.
EnetChannel& EnetPeer::channel_at(std::size_t index) {
    auto& slot = channels_[index];
    if (!slot) {
        const auto id =
            index < config_.channel_count ? static_cast<std::uint8_t>(index) : kControlChannel;
        slot = std::make_unique<EnetChannel>(id, held_bytes_);
    }
    return *slot;
}

// Null means the connection has no such channel. on_datagram makes this check for incoming data
// and send checks its own channel, so the methods behind them dereference the result directly.
EnetChannel* EnetPeer::find_channel(std::uint8_t id) {
    if (id == kControlChannel)
        return &channel_at(channels_.size() - 1);
    if (id < channels_.size())
        return &channel_at(id);
    return nullptr;
}

std::uint32_t EnetPeer::last_reliable_seq(std::uint8_t channel_id) const {
    // The last slot is the control channel's.
    if (channel_id == kControlChannel || std::size_t{channel_id} + 1 >= channels_.size())
        return 0;
    return channels_[channel_id] ? channels_[channel_id]->outgoing_reliable_seq : 0;
}

std::optional<std::uint32_t> EnetPeer::oldest_unacknowledged(std::uint8_t channel_id) const {
    std::optional<std::uint32_t> oldest;
    const auto consider = [&](const EnetCommand& command) {
        const auto& h = command.header;
        if (h.channel != channel_id || (h.flags & kCommandFlagReliable) == 0 ||
            (h.flags & kCommandFlagUnsequenced) != 0)
            return;
        if (!oldest || h.reliable_seq < *oldest)
            oldest = h.reliable_seq;
    };
    for (const auto& outgoing : sent_)
        consider(outgoing.command);
    if (channel_id != kControlChannel && std::size_t{channel_id} + 1 < channels_.size() &&
        channels_[channel_id]) {
        for (const auto& outgoing : channels_[channel_id]->outgoing_reliable)
            consider(outgoing.command);
    }
    return oldest;
}

// ---- connection lifecycle ---------------------------------------------------

void EnetPeer::accept(std::shared_ptr<EnetSocket> socket, const EnetEndpoint& endpoint,
                      const AcceptedConnection& handshake) {
    socket_ = std::move(socket);
    endpoint_ = endpoint;
    endpoint_known_ = true;
    peer_id_ = handshake.peer_id;
    challenge_ = handshake.challenge;
    now_ = now_ms();
    last_ack_time_ = now_;
    // The VerifyConnect went out and came back acknowledged before this
    // peer existed: the control channel continues after it.
    auto& control = *find_channel(kControlChannel);
    control.outgoing_reliable_seq = 1;
    control.reliable_send_window.acknowledge(1);
    update_rtt(handshake.rtt_sample);
    queue_ack(EnetCommand{handshake.connect, {}}, handshake.connect_sent_time);
    set_state(EnetConnectionState::Connected);
    request_service();
}

bool EnetPeer::connect(std::shared_ptr<EnetSocket> socket) {
    if (state_ != EnetConnectionState::Disconnected)
        return false;
    socket_ = std::move(socket);
    // An unknown endpoint marks the connecting side. It makes transmit use the connected socket's
    // plain send, and it is what lets handle_command accept a VerifyConnect.
    endpoint_known_ = false;
    set_state(EnetConnectionState::Connecting);
    std::array<std::uint8_t, kConnectPayloadSize> payload{};
    // High byte first: an MTU of 1200 (0x04B0) is written as 0x04, 0xB0.
    payload[2] = static_cast<std::uint8_t>(config_.mtu >> 8);
    payload[3] = static_cast<std::uint8_t>(config_.mtu);
    payload[5] = 0x80;  // 32768
    payload[11] = config_.channel_count;
    payload[22] = 0x13;  // 5000
    payload[23] = 0x88;
    payload[27] = 2;
    payload[31] = 2;
    queue_control(EnetCommandType::Connect, payload);
    flush(false);
    return true;
}

void EnetPeer::disconnect(bool silent) {
    if (state_ == EnetConnectionState::Disconnected ||
        state_ == EnetConnectionState::Disconnecting) {
        return;
    }
    // Entering Disconnecting first means that a state callback which calls disconnect again
    // returns at the check above instead of recursing.
    set_state(EnetConnectionState::Disconnecting);
    queue_control(EnetCommandType::Disconnect, {});
    // The Disconnect gets one try and its acknowledgement is not awaited, because service does
    // nothing once the peer is disconnected.
    if (!silent)
        flush(false);
    set_state(EnetConnectionState::Disconnected);
}

// ---- receiving --------------------------------------------------------------

void EnetPeer::on_datagram(const EnetDatagramHeader& header, std::span<EnetCommand> commands,
                           std::size_t byte_count) {
    if (state_ == EnetConnectionState::Disconnected)
        return;
    bytes_in_ += byte_count;
    received_since_service_ += byte_count;
    // The count restarts in service and deliver_waiting. Reaching the limit is already too much:
    // with a limit of 1000, 999 bytes pass and 1000 disconnect. Datagrams with a wrong challenge
    // count too, since that check comes later.
    if (received_since_service_ >= config_.size_limit) {
        log(LogLevel::Error, kBufferFootprintError);
        disconnect(true);
        return;
    }
    if (header.challenge != challenge_) {
        ++packet_loss_challenge_;
        return;
    }
    // Set before the loop because process_ack measures the round trip against now_.
    now_ = now_ms();
    try {
        for (auto& command : commands) {
            // An earlier command in the same datagram, or a callback it triggered, may have
            // disconnected the peer.
            if (state_ == EnetConnectionState::Disconnected)
                break;
            const auto& h = command.header;
            // The exception abandons the rest of this datagram but not the connection;
            // acknowledgements already queued for earlier commands stay queued.
            if (is_data(h.type) && find_channel(h.channel) == nullptr) {
                throw ProtocolError(fmt::format("ENet: command on unknown channel {}", h.channel));
            }
            // A reliable payload the peer cannot take now is not acknowledged,
            // so its sender keeps it and sends it again later.
            bool admitted = true;
            if (h.flags & kCommandFlagReliable) {
                // Control commands are admitted in any state, since the handshake itself depends
                // on their being acknowledged. Data has to pass the channel's window first.
                admitted = !is_data(h.type) || admit_reliable_data(command);
                if (admitted)
                    queue_ack(command, header.sent_time);
            }
            // An acknowledgement answers what this side sent, so a client in a
            // busy room acknowledges as fast as the server sends to it; only
            // those that match nothing in flight (repeated or made up) count
            // against the client's own command rate.
            if (is_ack(h.type)) {
                if (!process_ack(command) && !count_command())
                    break;
                continue;
            }
            if (!count_command())
                break;
            // A refused command has still been counted above, so repeating data that does not fit
            // uses up the sender's rate.
            if (admitted)
                handle_command(command);
        }
    } catch (const ProtocolError& error) {
        log_bad_input(LogLevel::Error, fmt::format("Protocol error: {}", error.what()));
    }
}

bool EnetPeer::count_command() {
    // Commands are counted per whole second of the peer clock. The starting value of rate_second_
    // lies above any possible quotient, so the first command opens a new count.
    const std::uint32_t second = now_ms() / 1000;
    if (second != rate_second_) {
        rate_second_ = second;
        rate_count_ = 0;
    }
    // With a limit of 100, the hundredth command in a second passes and the next one disconnects.
    if (++rate_count_ > config_.command_rate_limit) {
        log(LogLevel::Warning, "Peer exceeded message rate limit, disconnecting!");
        disconnect(true);
        return false;
    }
    return true;
}

bool EnetPeer::admit_reliable_data(const EnetCommand& command) {
    // Data that arrives before the handshake is complete is left unacknowledged, so the sender
    // repeats it later and nothing is lost.
    if (state_ != EnetConnectionState::Connected)
        return false;
    if (find_channel(command.header.channel)->admits_reliable(command.header))
        return true;
    log_bad_input(LogLevel::Error, kReliableWindowError);
    return false;
}

void EnetPeer::handle_command(EnetCommand& command) {
    const auto& h = command.header;
    switch (static_cast<EnetCommandType>(h.type)) {
        case EnetCommandType::VerifyConnect:
            // Only the connecting side takes a VerifyConnect.
            if (!endpoint_known_ && state_ == EnetConnectionState::Connecting &&
                command.payload.size() >= 2) {
                // The id is replaced while it is still 0xFFFF, its starting value, or 0xFFFE.
                // Payload bytes 1, 2 give id 258.
                if (peer_id_ == 0xFFFF || peer_id_ == 0xFFFE) {
                    peer_id_ = static_cast<std::uint16_t>((command.payload.data()[0] << 8) |
                                                          command.payload.data()[1]);
                }
                // on_datagram has already queued the acknowledgement of this VerifyConnect; when
                // it arrives, the accepting side becomes connected too.
                set_state(EnetConnectionState::Connected);
            }
            break;
        case EnetCommandType::Disconnect:
            // The acknowledgement of this Disconnect must leave before the state changes, because
            // service returns at once for a disconnected peer.
            flush(true);
            set_state(EnetConnectionState::Disconnected);
            break;
        default:
            // Unreliable data does not pass through admit_reliable_data, so the state has to be
            // checked here as well.
            if (is_data(h.type) && state_ == EnetConnectionState::Connected)
                handle_data(command);
            break;
    }
}

bool EnetPeer::process_ack(const EnetCommand& ack) {
    const auto& h = ack.header;
    last_ack_time_ = now_;
    // The acknowledgement echoes the time its command was sent, so no lookup is needed for the
    // round trip. A negative or too large sample becomes the ceiling: with rtt_ at 200 the ceiling
    // is 800, and samples of 1500 and -5 both turn into 800.
    std::int64_t sample = clock_diff(now_, h.ack_sent_time);
    const std::int64_t ceiling = std::min<std::int64_t>(std::int64_t{4} * rtt_, kMaxRttSample);
    if (sample < 0 || sample > ceiling)
        sample = ceiling;
    last_rtt_sample_ = static_cast<std::int32_t>(sample);

    const bool unsequenced = h.is(EnetCommandType::AckUnsequenced);
    const auto match = std::find_if(sent_.begin(), sent_.end(), [&](const OutgoingCommand& c) {
        const auto& s = c.command.header;
        return s.reliable_seq == h.ack_reliable_seq && s.channel == h.channel &&
               acked_unsequenced(s) == unsequenced;
    });
    if (match == sent_.end())
        return false;
    // Copied because the erase below destroys the command, while its channel, number and type are
    // still needed.
    const EnetCommandHeader removed = match->command.header;
    bytes_in_flight_ -= command_length(match->command);
    sent_.erase(match);
    if (auto* channel = find_channel(removed.channel)) {
        auto& window = (removed.flags & kCommandFlagUnsequenced)
                           ? channel->reliable_unsequenced_send_window
                           : channel->reliable_send_window;
        window.acknowledge(removed.reliable_seq);
    }
    // Zero means that no check is scheduled. flush treats zero as due at once when sent_ is not
    // empty.
    next_retransmit_check_ = sent_.empty() ? 0 : now_ + kRetransmitCheckInterval;

    if (removed.is(EnetCommandType::VerifyConnect)) {
        // On the accepting side this completes the handshake: the client has shown that it
        // received the VerifyConnect.
        if (state_ == EnetConnectionState::Connecting)
            set_state(EnetConnectionState::Connected);
        update_rtt(last_rtt_sample_);
    } else if (removed.is(EnetCommandType::Connect)) {
        // The first measured round trip replaces the default of 200 outright; averaging it in
        // would take many samples to move away from that guess.
        rtt_ = last_rtt_sample_;
    } else {
        update_rtt(last_rtt_sample_);
    }
    return true;
}

void EnetPeer::update_rtt(std::int32_t sample) {
    if (sample < 0)
        return;
    const std::int32_t old = rtt_;
    // Moves an eighth of the way to the sample: from 200 with a sample of 280 the estimate becomes
    // 210. Then d is 70 / 4 = 17, and a variance of 5 becomes 5 + 17 - 1 = 21.
    rtt_ = old + (sample - old) / 8;
    const std::int32_t d = (sample - rtt_) / 4;
    // Here d is zero or negative, so subtracting it adds the size of the deviation: from 200 with
    // a sample of 120, rtt_ is 190, d is -17 and a variance of 5 again becomes 21.
    if (sample < old) {
        rtt_var_ = rtt_var_ - rtt_var_ / 4 - d;
    } else {
        rtt_var_ = rtt_var_ + d - rtt_var_ / 4;
    }
}

bool EnetPeer::reserve(std::size_t bytes) {
    // Filling the limit exactly is allowed. On false the peer is already disconnected, so the
    // caller must drop the command and stop.
    if (held_bytes_ + bytes <= buffer_limit(config_))
        return true;
    log(LogLevel::Error, kBufferFootprintError);
    disconnect(true);
    return false;
}

void EnetPeer::handle_data(EnetCommand& command) {
    auto& channel = *find_channel(command.header.channel);
    if (is_fragment(command.header.type)) {
        handle_fragment(channel, command);
        return;
    }
    if (!reserve(held_cost(command)))
        return;
    // Unsequenced groups are counted per connection, not per channel.
    if (delivery_mode(command.header.flags) == DeliveryMode::Unsequenced) {
        if (incoming_unsequenced_.accept(command.header.unsequenced_group))
            channel.push_ready(std::move(command));
        return;
    }
    take_receipt(channel.receive(std::make_unique<EnetCommand>(std::move(command))));
}

void EnetPeer::handle_fragment(EnetChannel& channel, const EnetCommand& fragment) {
    const auto& h = fragment.header;
    const bool unsequenced = h.is(EnetCommandType::SendUnsequencedFragment);
    if (delivery_mode(h.flags) !=
        (unsequenced ? DeliveryMode::ReliableUnsequenced : DeliveryMode::Reliable))
        return;
    const std::uint64_t size = fragment.payload.size();
    if (h.fragment_number >= h.fragment_count || h.fragment_offset >= h.total_length ||
        h.fragment_offset + size > h.total_length || h.fragment_count > h.total_length ||
        h.reliable_seq - h.fragment_start_seq != h.fragment_number) {
        return;
    }
    if (h.total_length > config_.size_limit) {
        log(LogLevel::Error, "Incoming fragmented payload exceeds size limit, disconnecting!");
        disconnect(true);
        return;
    }
    take_receipt(channel.receive_fragment(fragment, buffer_limit(config_)));
}

void EnetPeer::take_receipt(EnetChannel::Receipt receipt) {
    // A full window costs the sender one message and a rate-limited log line; going over the
    // buffer limit ends the connection.
    switch (receipt) {
        case EnetChannel::Receipt::ReliableWindowFull:
            log_bad_input(LogLevel::Error, kReliableWindowError);
            return;
        case EnetChannel::Receipt::UnreliableWindowFull:
            log_bad_input(LogLevel::Warning, kUnreliableWindowError);
            return;
        case EnetChannel::Receipt::OverBufferLimit:
            log(LogLevel::Error, kBufferFootprintError);
            disconnect(true);
            return;
        case EnetChannel::Receipt::Kept:
        case EnetChannel::Receipt::Dropped:
            return;
    }
}

// ---- delivery ---------------------------------------------------------------

void EnetPeer::deliver(EnetCommand command) {
    if (auto callback = command_callback_)
        (*callback)(std::move(command));
}

bool EnetPeer::dispatch_one() {
    // Every command a channel holds is counted in the held bytes: with none,
    // the channels need not be searched (most services of an idle peer).
    if (state_ != EnetConnectionState::Connected || held_bytes_ == 0)
        return false;
    for (auto& channel : channels_) {
        if (!channel)
            continue;
        if (auto command = channel->next_delivery(config_.unreliable_backlog_limit)) {
            deliver(std::move(*command));
            return true;
        }
    }
    return false;
}

// ---- sending ----------------------------------------------------------------

bool EnetPeer::send(std::span<const std::uint8_t> payload, SendOptions options) {
    if (state_ != EnetConnectionState::Connected || options.channel >= config_.channel_count) {
        return false;
    }
    if (payload.size() > config_.size_limit) {
        log(LogLevel::Error, "Payload size exceeds limit");
        return false;
    }
    if (send_queue_over_)
        return false;
    sent_since_flush_ = true;
    request_service();
    EnetCommand command;
    auto& h = command.header;
    h.channel = options.channel;
    h.type = to_wire(whole_payload_type(options.mode));
    h.flags = command_flags(options.mode);
    if (payload.size() > fragment_size()) {
        send_fragments(payload, options.channel, is_unsequenced(options.mode));
        return true;
    }
    command.payload = PayloadBuffer(payload);
    if (h.flags & kCommandFlagReliable) {
        queue_outgoing(OutgoingCommand{std::move(command)});
    } else {
        queue_unreliable(std::move(command));
    }
    return true;
}

void EnetPeer::send_fragments(std::span<const std::uint8_t> payload, std::uint8_t channel_id,
                              bool unsequenced) {
    auto& channel = *find_channel(channel_id);
    const std::size_t f = fragment_size();
    const auto total = static_cast<std::uint32_t>(payload.size());
    const auto count = static_cast<std::uint32_t>((payload.size() + f - 1) / f);
    const auto start =
        (unsequenced ? channel.outgoing_reliable_unsequenced_seq : channel.outgoing_reliable_seq) +
        1;
    for (std::uint32_t i = 0; i < count; ++i) {
        EnetCommand command;
        auto& h = command.header;
        h.type = to_wire(unsequenced ? EnetCommandType::SendUnsequencedFragment
                                     : EnetCommandType::SendFragment);
        h.channel = channel_id;
        // Fragments are reliable whatever the mode.
        h.flags =
            command_flags(unsequenced ? DeliveryMode::ReliableUnsequenced : DeliveryMode::Reliable);
        h.fragment_start_seq = start;
        h.fragment_count = count;
        h.fragment_number = i;
        h.total_length = total;
        h.fragment_offset = static_cast<std::uint32_t>(i * f);
        const std::size_t end = std::min<std::size_t>(payload.size(), (i + 1) * f);
        command.payload = PayloadBuffer(payload.subspan(i * f, end - i * f));
        queue_outgoing(OutgoingCommand{std::move(command)});
    }
}

void EnetPeer::queue_outgoing(OutgoingCommand command) {
    auto& h = command.command.header;
    auto& channel = *find_channel(h.channel);
    if (h.reliable_seq == 0) {
        h.reliable_seq = (h.flags & kCommandFlagUnsequenced)
                             ? ++channel.outgoing_reliable_unsequenced_seq
                             : ++channel.outgoing_reliable_seq;
    }
    count_queued(command.command, false);
    channel.outgoing_reliable.push_back(std::move(command));
}

void EnetPeer::queue_unreliable(EnetCommand command) {
    auto& h = command.header;
    auto& channel = *find_channel(h.channel);
    if (h.flags & kCommandFlagUnsequenced) {
        h.reliable_seq = 0;
        h.unsequenced_group = ++outgoing_unsequenced_group_;
    } else {
        h.reliable_seq = channel.outgoing_reliable_seq;
        h.unreliable_seq = ++channel.outgoing_unreliable_seq;
    }
    count_queued(command, false);
    channel.outgoing_unreliable.push_back(std::move(command));
}

void EnetPeer::queue_control(EnetCommandType type, std::span<const std::uint8_t> payload) {
    OutgoingCommand command;
    auto& h = command.command.header;
    h.type = to_wire(type);
    h.channel = kControlChannel;
    h.flags = kCommandFlagReliable;
    command.command.payload = PayloadBuffer(payload);
    queue_outgoing(std::move(command));
}

// Acknowledgements are not themselves repeated. If one is lost, the other side sends its command
// again and that copy is acknowledged in turn.
void EnetPeer::queue_ack(const EnetCommand& command, std::uint32_t sent_time) {
    const auto& h = command.header;
    const auto type = (h.flags & kCommandFlagUnsequenced) ? EnetCommandType::AckUnsequenced
                                                          : EnetCommandType::Ack;
    acks_.push_back(AckRecord{to_wire(type), h.channel, h.reserved, h.reliable_seq, sent_time});
}

void EnetPeer::record_sending(OutgoingCommand& command) {
    command.sent_time = now_;
    ++command.sendings;
    if (command.sendings == 1) {
        // With the starting values this is 200 + 4 * 5 = 220 ms. The lower bound of 1 matters
        // because retransmit_scan ignores a timeout of 0.
        const std::int64_t timeout = std::int64_t{rtt_} + std::int64_t{4} * rtt_var_;
        command.timeout =
            static_cast<std::uint32_t>(std::clamp<std::int64_t>(timeout, 1, kMaxRttSample));
        // Set on the first sending only, so repeats do not extend the time a command may stay
        // unanswered.
        command.deadline = now_ + config_.disconnect_timeout;
    } else if (command.sendings > config_.backoff_after + 1) {
        command.timeout = std::min(command.timeout * 2, kMaxRetransmitTimeout);
    }
}

bool EnetPeer::transmit(std::span<const std::uint8_t> datagram) {
    return endpoint_known_ ? socket_->send_to(endpoint_, datagram) : socket_->send(datagram);
}

// Returns false when the peer was given up (stale, then disconnected).
bool EnetPeer::retransmit_scan() {
    std::vector<OutgoingCommand> again;
    for (auto it = sent_.begin(); it != sent_.end();) {
        if (it->timeout == 0 || now_ - it->sent_time <= it->timeout) {
            ++it;
            continue;
        }
        if (it->sendings > config_.max_send_attempts || clock_diff(now_, it->deadline) > 0) {
            set_state(EnetConnectionState::Stale);
            disconnect(true);
            return false;
        }
        bytes_in_flight_ -= command_length(it->command);
        again.push_back(std::move(*it));
        it = sent_.erase(it);
    }
    // Commands due again go ahead of anything not yet sent on their channel:
    // the receiver cannot move on without them.
    for (auto it = again.rbegin(); it != again.rend(); ++it) {
        count_queued(it->command, false);
        find_channel(it->command.header.channel)->outgoing_reliable.push_front(std::move(*it));
    }
    next_retransmit_check_ = sent_.empty() ? 0 : now_ + kRetransmitCheckInterval;
    return true;
}

void EnetPeer::maybe_queue_ping() {
    // A ping exists to draw an acknowledgement, so it is pointless while another reliable command
    // is in flight or, as checked below, queued.
    if (state_ != EnetConnectionState::Connected || config_.ping_interval == 0 || !sent_.empty() ||
        now_ - last_ack_time_ <= config_.ping_interval) {
        return;
    }
    for (const auto& channel : channels_) {
        if (channel && !channel->outgoing_reliable.empty())
            return;
    }
    queue_control(EnetCommandType::Ping, {});
}

bool EnetPeer::service() {
    if (state_ == EnetConnectionState::Disconnected)
        return true;
    if (cut_if_behind())
        return true;
    received_since_service_ = 0;
    if (auto refill = refill_callback_; refill && state_ == EnetConnectionState::Connected)
        (*refill)();
    unsigned delivered = 0;
    while (delivered < config_.deliveries_per_service && dispatch_one())
        ++delivered;
    delivery_cap_reached_ =
        config_.deliveries_per_service != 0 && delivered == config_.deliveries_per_service;
    const bool flushed = flush(false);
    // A refill waiting for a queue that emptied with nothing in flight has
    // nothing else to wake it.
    if (refill_callback_ && queued_bytes_ == 0 && sent_.empty())
        request_service();
    return flushed;
}

std::optional<std::uint32_t> EnetPeer::next_service_in_ms() const {
    if (state_ == EnetConnectionState::Disconnected || socket_ == nullptr)
        return std::nullopt;
    if (!unsent_.empty())
        return 1;
    const std::uint32_t now = now_ms();
    const auto until = [now](std::uint32_t due) {
        return static_cast<std::uint32_t>(std::max(clock_diff(due, now), 0));
    };
    if (!sent_.empty())
        return next_retransmit_check_ == 0 ? 0 : until(next_retransmit_check_);
    if (state_ == EnetConnectionState::Connected && config_.ping_interval != 0)
        return until(last_ack_time_ + config_.ping_interval + 1 + kKeepAliveGrace);
    return std::nullopt;
}

std::size_t EnetPeer::deliver_waiting() {
    // What was received is handed on: it no longer counts as held.
    received_since_service_ = 0;
    std::size_t count = 0;
    while (dispatch_one())
        ++count;
    return count;
}

bool EnetPeer::flush(bool acks_only) {
    if (socket_ == nullptr || !socket_->is_open())
        return true;
    if (!acks_only)
        sent_since_flush_ = false;
    while (!unsent_.empty()) {
        auto& datagram = unsent_.front();
        if (!transmit({datagram.bytes->data(), datagram.size}))
            return false;
        unsent_.pop_front();
    }
    now_ = now_ms();
    if (!acks_only) {
        if (!sent_.empty() &&
            (next_retransmit_check_ == 0 || clock_diff(now_, next_retransmit_check_) >= 0)) {
            if (!retransmit_scan())
                return true;
        }
        maybe_queue_ping();
    }

    const std::size_t mtu = config_.mtu;
    const std::uint8_t datagram_flags = config_.use_crc ? kFlagsCrc : 0;
    DatagramWriter writer(scratch_);
    for (;;) {
        writer.begin(datagram_flags);
        bool carries_reliable = false;
        while (!acks_.empty() && writer.size() + kAckCommandSize <= mtu) {
            const auto& ack = acks_.front();
            EnetCommandHeader h;
            h.type = ack.type;
            h.channel = ack.channel;
            h.flags = 0;
            h.reserved = ack.reserved;
            h.ack_reliable_seq = ack.seq;
            h.ack_sent_time = ack.sent_time;
            writer.append(h, {});
            acks_.pop_front();
        }
        if (!acks_only) {
            for (auto& slot : channels_) {
                if (!slot)
                    continue;
                auto& channel = *slot;
                auto& reliable = channel.outgoing_reliable;
                while (!reliable.empty()) {
                    auto& next = reliable.front();
                    const auto& h = next.command.header;
                    const std::size_t length = command_length(next.command);
                    if (writer.size() + length > mtu)
                        break;
                    const auto& window = (h.flags & kCommandFlagUnsequenced)
                                             ? channel.reliable_unsequenced_send_window
                                             : channel.reliable_send_window;
                    if (!window.allows(h.reliable_seq))
                        break;
                    if (bytes_in_flight_ > 0 && bytes_in_flight_ + length > kMaxBytesInFlight) {
                        break;
                    }
                    record_sending(next);
                    writer.append(h, next.command.payload.span());
                    count_queued(next.command, true);
                    bytes_in_flight_ += length;
                    sent_.push_back(std::move(next));
                    reliable.pop_front();
                    carries_reliable = true;
                }
                auto& unreliable = channel.outgoing_unreliable;
                while (!unreliable.empty()) {
                    const auto& next = unreliable.front();
                    if (writer.size() + command_length(next) > mtu)
                        break;
                    writer.append(next.header, next.payload.span());
                    count_queued(next, true);
                    unreliable.pop_front();
                }
            }
        }
        if (writer.command_count() == 0)
            return true;
        EnetDatagramHeader header;
        header.peer_id = peer_id_;
        header.flags = datagram_flags;
        header.sent_time = now_;
        header.challenge = challenge_;
        const std::size_t size = writer.finish(header);
        bytes_out_ += size;
        if (!transmit({scratch_.data(), size})) {
            if (carries_reliable) {
                auto copy = std::make_unique<DatagramBuffer>(scratch_);
                unsent_.push_back(UnsentDatagram{std::move(copy), size});
                return false;
            }
        }
    }
}

}  // namespace tarko::enet
