#pragma once
// The transport endpoint of one listening UDP port: drains the socket, routes
// each datagram to its peer by address, answers new clients' Connects and
// creates their peers once they have proven that they receive what the
// server sends (see handshake.hpp), services the peers within a time
// budget, and carries the port's STUN exchange.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "enet/address_key.hpp"
#include "enet/datagram.hpp"
#include "enet/endpoint.hpp"
#include "enet/half_open.hpp"
#include "enet/keyed_hash.hpp"
#include "enet/paged_by_id.hpp"
#include "enet/peer.hpp"
#include "enet/peer_config.hpp"
#include "enet/peer_ids.hpp"
#include "enet/peer_timers.hpp"
#include "enet/service_requests.hpp"
#include "enet/stun.hpp"
#include "enet/transport.hpp"
#include "enet/transport_counters.hpp"

namespace tarko::enet {

class EnetServer {
public:
    using ConnectCallback = std::function<void(std::shared_ptr<EnetPeer>)>;
    using NatPunchCallback = std::function<void(EnetEndpoint)>;

    // `clock` must outlive the server. A time base of 0 is replaced by the
    // clock's current value.
    explicit EnetServer(const EnetPeerConfig& config, EnetClock& clock = steady_clock());
    // Over a given socket (tests, fuzzing); `bind` replaces it.
    EnetServer(const EnetPeerConfig& config, std::shared_ptr<EnetSocket> socket,
               EnetClock& clock = steady_clock());
    EnetServer(const EnetServer&) = delete;
    EnetServer& operator=(const EnetServer&) = delete;
    // Closes the socket: peers the application still holds send nothing more.
    ~EnetServer();

    // Closes the current socket (its peers fall silent) and opens a new one.
    bool bind(std::uint16_t port, bool ipv6);
    // Descriptor of the bound UDP socket for the selector, -1 when unbound.
    int socket_fd() const;
    std::uint16_t local_port() const;
    // What went through the bound socket; zeros when unbound.
    SocketTraffic traffic() const;

    // Reads and handles waiting datagrams: all of them, or about a thousand
    // when more keep coming (a flood), so that the owner's loop gets to
    // service the peers in between; the selector reports the socket again.
    void service_self();
    // Handles one received datagram; false when draining should stop for now.
    bool on_datagram(std::span<const std::uint8_t> datagram, const EnetEndpoint& from);
    // Services peers (delivery, then flush) until `budget_us` microseconds
    // are used; subtracts the time used. False when a socket would block.
    // Only peers with work are serviced: those a datagram arrived for or the
    // application sent to, and those whose retransmission check or ping fell
    // due.
    bool service(std::uint32_t& budget_us);
    // Milliseconds until `service` has work (0: it has now, because a pass
    // was cut short or peers asked for it); nothing when only traffic can
    // bring work. The owner's loop waits no longer than this.
    std::optional<std::uint32_t> next_service_in_ms();

    std::shared_ptr<EnetPeer> find_peer(std::uint16_t peer_id) const;
    void remove_peer(const std::shared_ptr<EnetPeer>& peer);
    // Complete connections; half-open ones are not peers yet.
    std::size_t peer_count() const { return peer_count_; }
    std::size_t half_open_count() const { return half_open_.size(); }
    void set_half_open_limits(const HalfOpenLimits& limits) { half_open_.set_limits(limits); }
    const TransportCounters& counters() const { return *counters_; }

    // Sends a STUN Binding request to `host`:`port`; false when the host
    // does not resolve or the request is not sent.
    bool start_nat_punch(std::string_view host, bool ipv6, std::uint16_t port);
    // One-byte keep-alive to the STUN server, after the Binding request again
    // while its answer is pending; false when the keep-alive is not accepted.
    bool stun_keepalive();
    const EnetEndpoint& stun_server() const { return stun_server_; }
    // A Binding request was sent and no answer to it has come.
    bool stun_pending() const { return stun_pending_; }

    void set_connect_callback(ConnectCallback callback) { connect_callback_ = std::move(callback); }
    void set_nat_punch_callback(NatPunchCallback callback) {
        nat_punch_callback_ = std::move(callback);
    }

    const EnetPeerConfig& config() const { return config_; }
    EnetSocket* socket() { return socket_.get(); }

private:
    // A message handled late in a pass often makes the handler send to
    // peers serviced earlier in it; those are flushed now rather than a whole
    // loop wait later.
    void flush_late_sends();
    struct EndpointHash {
        std::size_t operator()(const EnetEndpoint& endpoint) const;
    };

    bool is_stun_answer(const EnetEndpoint& from) const;
    void handle_stun_answer(std::span<const std::uint8_t> datagram);
    std::shared_ptr<EnetPeer> find_by_endpoint(const EnetEndpoint& endpoint) const;
    std::shared_ptr<EnetPeer> find_sender(std::uint16_t peer_id, const EnetEndpoint& from) const;
    // A Connect from an address without a connection: a new half-open one.
    void open_half(std::size_t size, const AddressKey& address);
    // A datagram from the address of a half-open connection.
    void continue_handshake(HalfOpen& entry, std::size_t size, const EnetEndpoint& from);
    // The half-open connection proved its address: its peer, connected.
    void complete(const AddressKey& address, const EnetCommandHeader& ack, std::size_t size,
                  const EnetEndpoint& from);
    void send_verify_connect(HalfOpen& entry, std::uint32_t now);
    // Ends a half-open connection, giving its id back.
    void drop_half_open(const AddressKey& address);
    void expire_half_open(std::uint32_t now);
    std::uint16_t take_peer_id(const AddressKey& address, std::uint32_t challenge);
    void insert_peer(const std::shared_ptr<EnetPeer>& peer, std::uint16_t id,
                     const EnetEndpoint& endpoint);
    // The peer clock (milliseconds since the time base), as the handshake
    // stamps its replies.
    std::uint32_t peer_clock() const { return clock_.steady_ms() - config_.time_base; }
    // Fills the worklist with the peers that asked for service or are due.
    void collect_work(std::uint64_t now_ms);
    void schedule_timer(EnetPeer& peer, std::uint64_t now_ms);
    std::uint64_t server_ms() const { return clock_.steady_us() / 1000; }

    EnetPeerConfig config_;
    EnetClock& clock_;
    std::shared_ptr<EnetSocket> socket_;
    ConnectCallback connect_callback_;
    NatPunchCallback nat_punch_callback_;
    // The secret behind what a handshake reply carries, and the keys of the
    // tables of attacker-chosen addresses.
    KeyedHash secret_ = KeyedHash::random();
    std::uint64_t id_draws_ = 0;
    FreePeerIds free_ids_;
    HalfOpenTable half_open_{secret_, HalfOpenLimits{}};
    std::shared_ptr<TransportCounters> counters_ = std::make_shared<TransportCounters>();
    std::unordered_map<EnetEndpoint, std::shared_ptr<EnetPeer>, EndpointHash> peers_by_endpoint_;
    // Indexed by peer id: every datagram and every serviced peer is looked up
    // here, and a join must not shift the others. Ids are held by complete
    // connections and half-open ones alike (`free_ids_` knows the others).
    PagedById<std::shared_ptr<EnetPeer>> peers_by_id_;
    std::size_t peer_count_ = 0;
    std::vector<std::uint16_t> worklist_;
    std::shared_ptr<ServiceRequests> requests_ = std::make_shared<ServiceRequests>();
    PeerTimers timers_;
    // The last pass stopped at a socket that would not take a datagram.
    bool blocked_ = false;
    std::vector<std::shared_ptr<EnetPeer>> removals_;
    ParsedDatagram parsed_;
    DatagramBuffer handshake_buffer_{};
    // One socket read takes up to this many datagrams, one service_self
    // call at most this many reads.
    static constexpr std::size_t kReceiveBatch = 32;
    static constexpr std::size_t kReadsPerDrain = 32;
    std::vector<DatagramBuffer> receive_buffers_ = std::vector<DatagramBuffer>(kReceiveBatch);
    std::vector<ReceiveSlot> receive_slots_;

    EnetEndpoint stun_server_;
    StunTransactionId stun_transaction_{};
    bool stun_pending_ = false;
    // No keep-alive has followed the last request yet.
    bool stun_request_fresh_ = false;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace tarko::enet
