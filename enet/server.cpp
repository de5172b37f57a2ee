#include "enet/server.hpp"

#include <algorithm>
#include <functional>
#include <string_view>

#include "enet/handshake.hpp"
#include "enet/udp_socket.hpp"

namespace tarko::enet {
namespace {

const EnetCommand* find_command(const ParsedDatagram& datagram, EnetCommandType type) {
    for (const auto& command : datagram.commands) {
        if (command.header.is(type))
            return &command;
    }
    return nullptr;
}

// A label for the keyed hash's input when it draws a free id.
constexpr std::uint16_t kIdDrawLabel = 3;

}  // namespace

EnetServer::EnetServer(const EnetPeerConfig& config, EnetClock& clock)
    : EnetServer(config, nullptr, clock) {}

EnetServer::EnetServer(const EnetPeerConfig& config, std::shared_ptr<EnetSocket> socket,
                       EnetClock& clock)
    : config_(config), clock_(clock), socket_(std::move(socket)) {
    if (config_.time_base == 0)
        config_.time_base = clock_.steady_ms();
    receive_slots_.resize(receive_buffers_.size());
    for (std::size_t i = 0; i < receive_slots_.size(); ++i)
        receive_slots_[i].buffer = receive_buffers_[i];
}

EnetServer::~EnetServer() {
    if (socket_)
        socket_->close();
}

bool EnetServer::bind(std::uint16_t port, bool ipv6) {
    if (socket_)
        socket_->close();
    socket_.reset();
    auto socket = std::make_shared<UdpSocket>();
    if (!socket->bind(port, ipv6))
        return false;
    socket_ = std::move(socket);
    return true;
}

int EnetServer::socket_fd() const {
    return socket_ ? socket_->descriptor() : -1;
}

SocketTraffic EnetServer::traffic() const {
    return socket_ ? socket_->traffic() : SocketTraffic{};
}

std::uint16_t EnetServer::local_port() const {
    return socket_ ? socket_->local_port() : 0;
}

void EnetServer::service_self() {
    for (std::size_t reads = 0; reads < kReadsPerDrain && socket_ && socket_->is_open(); ++reads) {
        const auto batch = socket_->receive_many(receive_slots_);
        // A STUN answer ends the drain like an empty socket does; the rest of
        // its batch, read already, is handled first, in arrival order.
        bool stop = batch.drained;
        for (std::size_t i = 0; i < batch.filled; ++i) {
            const auto& slot = receive_slots_[i];
            if (!on_datagram(slot.buffer.first(slot.size), slot.from))
                stop = true;
        }
        if (stop)
            return;
    }
}

bool EnetServer::on_datagram(std::span<const std::uint8_t> datagram, const EnetEndpoint& from) {
    if (datagram.empty() || datagram.size() > kMaxDatagramSize)
        return true;
    if (is_stun_answer(from)) {
        handle_stun_answer(datagram);
        return false;
    }
    try {
        parse_datagram(datagram, parsed_);
    } catch (const CRCError&) {
        if (auto peer = find_by_endpoint(from))
            peer->count_crc_failure();
        return true;
    } catch (const ProtocolError&) {
        return true;
    }
    if (auto peer = find_sender(parsed_.header.peer_id, from)) {
        peer->on_datagram(parsed_.header, parsed_.commands, datagram.size());
        if (peer->state() == EnetConnectionState::Disconnected)
            remove_peer(peer);
        else
            requests_->request(peer->peer_id());
        return true;
    }
    const auto address = AddressKey::of(from);
    if (!address || !socket_)
        return true;
    if (HalfOpen* entry = half_open_.find(*address)) {
        continue_handshake(*entry, datagram.size(), from);
        return true;
    }
    if (find_command(parsed_, EnetCommandType::Connect) != nullptr)
        open_half(datagram.size(), *address);
    return true;
}

// Nothing but the VerifyConnect goes to the address until it has proven that
// it receives: the Connect's acknowledgement waits for the completion.
void EnetServer::open_half(std::size_t size, const AddressKey& address) {
    const EnetCommand& connect = *find_command(parsed_, EnetCommandType::Connect);
    const std::uint32_t now = peer_clock();
    expire_half_open(now);
    half_open_.make_room(address, [this](const HalfOpen& evicted, EvictionScope scope) {
        free_ids_.release(evicted.peer_id);
        switch (scope) {
            case EvictionScope::Host:
                ++counters_->evicted_by_host;
                break;
            case EvictionScope::Prefix:
                ++counters_->evicted_by_prefix;
                break;
            case EvictionScope::Port:
                ++counters_->evicted_by_port;
                break;
        }
    });
    if (free_ids_.free_count() == 0) {
        // Every id is held: a half-open connection gives its id up before a
        // complete one would have to.
        HalfOpen oldest;
        if (!half_open_.take_oldest(oldest)) {
            ++counters_->refused_no_free_id;
            return;
        }
        free_ids_.release(oldest.peer_id);
        ++counters_->evicted_by_port;
    }
    HalfOpen entry;
    entry.address = address;
    entry.challenge = parsed_.header.challenge;
    entry.mtu = config_.mtu;
    entry.channel_count = config_.channel_count;
    if (connect.payload.size() >= 12) {
        const auto* p = connect.payload.data();
        entry.mtu = static_cast<std::uint16_t>((p[2] << 8) | p[3]);
        entry.channel_count = p[11];
    }
    entry.connect_seq = connect.header.reliable_seq;
    entry.connect_reserved = connect.header.reserved;
    entry.connect_sent_time = parsed_.header.sent_time;
    entry.created_ms = now;
    entry.bytes_in = static_cast<std::uint32_t>(size);
    entry.peer_id = take_peer_id(address, entry.challenge);
    send_verify_connect(half_open_.add(entry), now);
}

void EnetServer::continue_handshake(HalfOpen& entry, std::size_t size, const EnetEndpoint& from) {
    const AddressKey address = entry.address;
    if (parsed_.header.challenge != entry.challenge) {
        // The same address starts over (a client restarted on the same
        // port): the new attempt replaces the old one.
        if (find_command(parsed_, EnetCommandType::Connect) != nullptr) {
            drop_half_open(address);
            open_half(size, address);
        }
        return;
    }
    entry.bytes_in = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{entry.bytes_in} + size, 0xFFFFFFFF));
    for (const auto& command : parsed_.commands) {
        const auto& h = command.header;
        if (acknowledges_verify_connect(h)) {
            // One guess per Connect: a wrong one ends the attempt.
            if (proves_receipt(secret_, entry, parsed_.header, h, peer_clock())) {
                complete(address, h, size, from);
            } else {
                ++counters_->refused_bad_proof;
                drop_half_open(address);
            }
            return;
        }
        if (h.is(EnetCommandType::Disconnect)) {
            drop_half_open(address);
            return;
        }
        if (h.is(EnetCommandType::Connect))
            entry.connect_sent_time = parsed_.header.sent_time;
    }
    // Whatever else arrives from a client that has no connection yet means
    // that it missed the VerifyConnect (or its acknowledgement was lost).
    const std::uint32_t now = peer_clock();
    if (entry.sendings == 0 || now - entry.sent_at[entry.sendings - 1] >= kVerifyResendSpacingMs)
        send_verify_connect(entry, now);
}

void EnetServer::complete(const AddressKey& address, const EnetCommandHeader& ack, std::size_t size,
                          const EnetEndpoint& from) {
    HalfOpen done;
    half_open_.take(address, done);  // its id stays taken: the peer's now
    AcceptedConnection accepted;
    accepted.peer_id = done.peer_id;
    accepted.challenge = done.challenge;
    // From when the acknowledged VerifyConnect left; one of an earlier
    // attempt, stamped at most 15 ms early, is close enough.
    accepted.rtt_sample = static_cast<std::int32_t>(peer_clock() - ack.ack_sent_time);
    for (std::size_t i = 0; i < done.sendings; ++i) {
        if (done.stamps[i] == ack.ack_sent_time)
            accepted.rtt_sample = static_cast<std::int32_t>(peer_clock() - done.sent_at[i]);
    }
    accepted.connect.type = to_wire(EnetCommandType::Connect);
    accepted.connect.channel = kControlChannel;
    accepted.connect.flags = kCommandFlagReliable;
    accepted.connect.reliable_seq = done.connect_seq;
    accepted.connect.reserved = done.connect_reserved;
    accepted.connect_sent_time = done.connect_sent_time;

    EnetPeerConfig settings = config_;
    settings.mtu = done.mtu;
    settings.channel_count = done.channel_count;
    auto peer = std::make_shared<EnetPeer>(settings, clock_);
    peer->set_service_requests(requests_);
    peer->set_counters(counters_);
    // In the tables before the application hears of it (inside accept).
    insert_peer(peer, done.peer_id, from);
    // The peer may outlive this server in the application's hands; the
    // callback reaches the server only while it exists.
    std::weak_ptr<EnetPeer> weak = peer;
    std::weak_ptr<const bool> server_alive = alive_;
    peer->set_state_callback([this, weak, server_alive](EnetConnectionState state) {
        if (state != EnetConnectionState::Connected || server_alive.expired())
            return;
        if (auto alive = weak.lock(); alive && connect_callback_)
            connect_callback_(alive);
    });
    peer->accept(socket_, from, accepted);
    // The rest of the completing datagram (an Init, often) is the
    // connection's first traffic.
    peer->on_datagram(parsed_.header, parsed_.commands, size);
    if (peer->state() == EnetConnectionState::Disconnected)
        remove_peer(peer);
    else
        requests_->request(done.peer_id);
}

void EnetServer::send_verify_connect(HalfOpen& entry, std::uint32_t now) {
    if (entry.sendings >= kMaxVerifySendings)
        return;
    const std::uint32_t stamp = verify_stamp(secret_, entry, now);
    const std::size_t size =
        build_verify_connect(entry, stamp, config_.use_crc != 0, handshake_buffer_);
    if (!within_amplification_limit(entry, size))
        return;
    if (!socket_->send_to(entry.address.endpoint(), {handshake_buffer_.data(), size}))
        return;
    entry.stamps[entry.sendings] = stamp;
    entry.sent_at[entry.sendings] = now;
    ++entry.sendings;
    entry.bytes_out += static_cast<std::uint32_t>(size);
}

void EnetServer::drop_half_open(const AddressKey& address) {
    HalfOpen dropped;
    if (half_open_.take(address, dropped))
        free_ids_.release(dropped.peer_id);
}

void EnetServer::expire_half_open(std::uint32_t now) {
    half_open_.expire(now, [this](const HalfOpen& expired) {
        free_ids_.release(expired.peer_id);
        ++counters_->half_open_expired;
    });
}

// The id the client's address and challenge choose under the server's
// secret, or, when that one is held, a free one drawn under the secret.
std::uint16_t EnetServer::take_peer_id(const AddressKey& address, std::uint32_t challenge) {
    const std::uint16_t preferred = preferred_peer_id(secret_, address, challenge);
    if (free_ids_.take(preferred))
        return preferred;
    HashInput draw;
    draw.add(kIdDrawLabel)
        .add(static_cast<std::uint32_t>(id_draws_ >> 32))
        .add(static_cast<std::uint32_t>(id_draws_));
    ++id_draws_;
    return *free_ids_.take_at(secret_(draw.bytes()));
}

std::size_t EnetServer::EndpointHash::operator()(const EnetEndpoint& endpoint) const {
    // Equal endpoints hash alike: IPv4 and its mapped IPv6 form by address
    // and port, the others by their bytes.
    if (const auto v4 = endpoint.ipv4())
        return std::hash<std::uint64_t>{}((std::uint64_t{*v4} << 16) | endpoint.port());
    const auto* bytes = reinterpret_cast<const char*>(&endpoint.address);
    return std::hash<std::string_view>{}(
        std::string_view(bytes, static_cast<std::size_t>(std::max(endpoint.length, 0))));
}

void EnetServer::insert_peer(const std::shared_ptr<EnetPeer>& peer, std::uint16_t id,
                             const EnetEndpoint& endpoint) {
    peers_by_endpoint_.insert_or_assign(endpoint, peer);
    auto& slot = peers_by_id_.at(id);
    if (!slot)
        ++peer_count_;
    slot = peer;
}

std::shared_ptr<EnetPeer> EnetServer::find_by_endpoint(const EnetEndpoint& endpoint) const {
    auto it = peers_by_endpoint_.find(endpoint);
    return it != peers_by_endpoint_.end() ? it->second : nullptr;
}

// A connected client puts the id it was given into every datagram: checked
// against the sender's address it finds the peer without the address table;
// when it does not match, the address alone decides, as for any datagram.
std::shared_ptr<EnetPeer> EnetServer::find_sender(std::uint16_t peer_id,
                                                  const EnetEndpoint& from) const {
    if (auto peer = find_peer(peer_id); peer && peer->endpoint() == from)
        return peer;
    return find_by_endpoint(from);
}

std::shared_ptr<EnetPeer> EnetServer::find_peer(std::uint16_t peer_id) const {
    const auto* slot = peers_by_id_.find(peer_id);
    return slot != nullptr ? *slot : nullptr;
}

void EnetServer::remove_peer(const std::shared_ptr<EnetPeer>& peer) {
    if (auto it = peers_by_endpoint_.find(peer->endpoint());
        it != peers_by_endpoint_.end() && it->second == peer) {
        peers_by_endpoint_.erase(it);
    }
    if (peers_by_id_.find(peer->peer_id()) != nullptr) {
        auto& slot = peers_by_id_.at(peer->peer_id());
        if (slot == peer) {
            slot.reset();
            --peer_count_;
            free_ids_.release(peer->peer_id());
        }
    }
}

void EnetServer::collect_work(std::uint64_t now_ms) {
    requests_->take(worklist_);
    timers_.take_due(now_ms, worklist_);
    // Ascending ids without repeats, taken from the back: peers are serviced
    // in descending id order.
    std::sort(worklist_.begin(), worklist_.end());
    worklist_.erase(std::unique(worklist_.begin(), worklist_.end()), worklist_.end());
}

// `now_ms` is the start of the pass: a peer serviced later in it may be
// woken a little early, never late.
void EnetServer::schedule_timer(EnetPeer& peer, std::uint64_t now_ms) {
    if (const auto delay = peer.next_service_in_ms())
        timers_.schedule(peer.peer_id(), now_ms + *delay);
}

std::optional<std::uint32_t> EnetServer::next_service_in_ms() {
    if (!worklist_.empty())
        return blocked_ ? 1 : 0;
    if (!requests_->empty())
        return 0;
    std::optional<std::uint32_t> wait;
    if (const auto due = timers_.next_due()) {
        const std::uint64_t now = server_ms();
        wait = *due <= now
                   ? 0
                   : static_cast<std::uint32_t>(std::min<std::uint64_t>(*due - now, 0xFFFFFFFF));
    }
    // A half-open connection's id goes back to the free ones when it times
    // out, although nothing arrives.
    if (std::uint32_t expiry = 0; half_open_.next_expiry(expiry)) {
        const auto left = static_cast<std::int32_t>(expiry - peer_clock());
        const auto in = static_cast<std::uint32_t>(std::max(left, 0));
        wait = wait ? std::min(*wait, in) : in;
    }
    return wait;
}

bool EnetServer::service(std::uint32_t& budget_us) {
    const std::uint64_t start = clock_.steady_us();
    const auto elapsed = [&] { return clock_.steady_us() - start; };
    bool result = true;
    const std::uint64_t start_ms = start / 1000;
    expire_half_open(peer_clock());
    if (worklist_.empty())
        collect_work(start_ms);
    while (!worklist_.empty()) {
        const std::uint16_t id = worklist_.back();
        worklist_.pop_back();
        auto peer = find_peer(id);
        if (!peer)
            continue;
        if (peer->state() == EnetConnectionState::Disconnected) {
            removals_.push_back(std::move(peer));
            continue;
        }
        if (!peer->service()) {
            worklist_.push_back(id);
            result = false;
            break;
        }
        if (peer->state() == EnetConnectionState::Disconnected)
            removals_.push_back(peer);
        else if (peer->delivery_cap_reached())
            requests_->request(id);
        else
            schedule_timer(*peer, start_ms);
        if (elapsed() >= budget_us) {
            for (const auto waiting : worklist_) {
                if (auto other = find_peer(waiting))
                    other->flush(true);
            }
            break;
        }
    }
    if (worklist_.empty())
        flush_late_sends();
    for (const auto& peer : removals_)
        remove_peer(peer);
    removals_.clear();
    blocked_ = !result;
    const std::uint64_t used = elapsed();
    budget_us = used >= budget_us ? 0 : budget_us - static_cast<std::uint32_t>(used);
    return result;
}

// Peers sent to during the pass asked for service; those serviced already
// in it are flushed now. They stay asked for: the next pass finds them
// without work and only schedules their timers.
void EnetServer::flush_late_sends() {
    // By index: a flush that gives a peer up adds it to the list.
    const auto& ids = requests_->ids();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        auto peer = find_peer(ids[i]);
        if (peer && peer->sent_since_flush() && peer->state() != EnetConnectionState::Disconnected)
            peer->flush(false);
    }
}

bool EnetServer::is_stun_answer(const EnetEndpoint& from) const {
    return stun_server_.length > 0 && from == stun_server_;
}

void EnetServer::handle_stun_answer(std::span<const std::uint8_t> datagram) {
    if (!stun_pending_)
        return;
    bool answered = false;
    auto endpoint = parse_stun_answer(datagram, stun_transaction_, answered);
    if (answered)
        stun_pending_ = false;
    if (!endpoint)
        return;
    if (socket_ && socket_->is_ipv6())
        *endpoint = endpoint->to_mapped_ipv6();
    if (nat_punch_callback_)
        nat_punch_callback_(std::move(*endpoint));
}

bool EnetServer::start_nat_punch(std::string_view host, bool ipv6, std::uint16_t port) {
    auto address = resolve_stun_host(host, ipv6, port);
    if (!address || !socket_ || !socket_->is_open())
        return false;
    const auto id = random_stun_transaction_id();
    const auto request = build_stun_binding_request(id);
    if (!socket_->send_to(*address, request)) {
        stun_pending_ = false;
        return false;
    }
    stun_transaction_ = id;
    stun_pending_ = true;
    stun_request_fresh_ = true;
    stun_server_ = *address;
    return true;
}

bool EnetServer::stun_keepalive() {
    if (!socket_ || stun_server_.length == 0)
        return false;
    // One lost datagram must not cost the public address for the life of the
    // process: while no answer came, the request goes again (same
    // transaction, so a late answer to the first one still counts). The
    // keep-alive that follows the request at once does not repeat it.
    if (stun_pending_ && !stun_request_fresh_)
        socket_->send_to(stun_server_, build_stun_binding_request(stun_transaction_));
    stun_request_fresh_ = false;
    const std::uint8_t keepalive[1] = {0};
    return socket_->send_to(stun_server_, keepalive);
}

}  // namespace tarko::enet
