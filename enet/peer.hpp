#pragma once
// One end of a transport connection: handshake, acknowledgements and
// round-trip estimate, retransmission, ordered delivery on numbered channels,
// fragmentation and the limits that protect the server from abusive clients.
// Used on one thread only; callbacks run synchronously inside its operations
// and may call back into the peer (send, disconnect).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "enet/channel.hpp"
#include "enet/command.hpp"
#include "enet/datagram.hpp"
#include "enet/endpoint.hpp"
#include "enet/peer_config.hpp"
#include "enet/service_requests.hpp"
#include "enet/transport.hpp"
#include "enet/transport_counters.hpp"
#include "log/log_rate_limiter.hpp"

namespace tarko::enet {

// What the accepting side learned in the handshake, before the peer exists.
struct AcceptedConnection {
    std::uint16_t peer_id = 0;
    std::uint32_t challenge = 0;
    // The round trip of the VerifyConnect; negative when unknown.
    std::int32_t rtt_sample = -1;
    // The client's Connect (channel, sequence number, reserved byte) and the
    // sent time of its datagram, for its acknowledgement.
    EnetCommandHeader connect;
    std::uint32_t connect_sent_time = 0;
};

class EnetPeer {
public:
    using StateCallback = std::function<void(EnetConnectionState)>;
    using CommandCallback = std::function<void(EnetCommand)>;
    using LogCallback = std::function<void(LogLevel, const std::string&)>;

    // The MTU is clamped to [kMinMtu, kMaxMtu]. `clock` must outlive the peer.
    explicit EnetPeer(const EnetPeerConfig& config, EnetClock& clock = steady_clock());
    EnetPeer(const EnetPeer&) = delete;
    EnetPeer& operator=(const EnetPeer&) = delete;
    ~EnetPeer();

    // Accepting side, once the client at `endpoint` has proven that it
    // receives what the server sends (the server's handshake): the peer is
    // connected at once. Its VerifyConnect counts as sent and acknowledged
    // (sequence number 1 on the control channel); the acknowledgement of the
    // client's Connect goes out with the next flush. The socket is shared
    // with the server; once it is closed the peer sends nothing more.
    void accept(std::shared_ptr<EnetSocket> socket, const EnetEndpoint& endpoint,
                const AcceptedConnection& handshake);
    // Connecting side, over a socket connected to the server: sends Connect.
    // False unless the peer is disconnected.
    bool connect(std::shared_ptr<EnetSocket> socket);
    // Silent: nothing is sent. Either way the peer is disconnected on return.
    void disconnect(bool silent);

    // Handles a parsed datagram from this peer's address. Command payloads
    // may be moved out of `commands`.
    void on_datagram(const EnetDatagramHeader& header, std::span<EnetCommand> commands,
                     std::size_t byte_count);

    // Queues a payload; false (nothing queued) when not connected, on a
    // channel the connection does not have, above the size limit, or once
    // the send queue went over its limit (the next service cuts the
    // connection: not here, where the caller may be walking a list of
    // receivers that the disconnection would change).
    bool send(std::span<const std::uint8_t> payload, SendOptions options);
    // Cuts a connection whose send queue went over its limits, asks the
    // application to refill the queue when it drained (see
    // set_refill_callback), delivers waiting messages, then flushes. False
    // when the socket refused a datagram with reliable data (it is kept and
    // sent first next time).
    bool service();
    bool flush(bool acks_only);
    // Delivers every waiting message now, without the per-service bound and
    // without sending anything, and restarts the count of bytes received
    // since the last service; how many messages there were. For the
    // connecting side, which must empty its receive windows as fast as it
    // reads.
    std::size_t deliver_waiting();

    // Peer clock: milliseconds since the time base.
    std::uint32_t now_ms() const;

    void set_state_callback(StateCallback callback);
    void set_command_callback(CommandCallback callback);
    void set_log_callback(LogCallback callback);
    // Called at the start of every service while set, so that the
    // application can feed a long series of messages (a join's flood of
    // cached events) as the queue drains instead of queueing it at once. It
    // may send and may clear or replace itself.
    void set_refill_callback(std::function<void()> callback);
    // The server's counters, where this peer counts its cuts.
    void set_counters(std::shared_ptr<TransportCounters> counters) {
        counters_ = std::move(counters);
    }
    // The server's list of peers to service: this peer adds itself when the
    // application queues a message for it or when it disconnects.
    void set_service_requests(std::shared_ptr<ServiceRequests> requests) {
        service_requests_ = std::move(requests);
    }
    // Milliseconds until this peer must be serviced although nothing arrives
    // and nothing is queued for it (0: now): its next retransmission check,
    // a datagram the socket refused, or its next keep-alive ping. Nothing
    // when only traffic can give it work.
    std::optional<std::uint32_t> next_service_in_ms() const;
    // The last `service` stopped at the per-service delivery bound, so more
    // messages may be waiting.
    bool delivery_cap_reached() const { return delivery_cap_reached_; }

    EnetConnectionState state() const { return state_; }
    std::uint16_t peer_id() const { return peer_id_; }
    std::uint32_t challenge() const { return challenge_; }
    const EnetEndpoint& endpoint() const { return endpoint_; }
    const EnetPeerConfig& config() const { return config_; }
    std::uint16_t mtu() const { return config_.mtu; }
    std::uint8_t channel_count() const { return config_.channel_count; }
    std::int32_t rtt() const { return rtt_; }
    std::int32_t rtt_var() const { return rtt_var_; }
    std::int32_t last_rtt_sample() const { return last_rtt_sample_; }
    std::uint32_t last_ack_time() const { return last_ack_time_; }
    std::uint32_t packet_loss_crc() const { return packet_loss_crc_; }
    std::uint32_t packet_loss_challenge() const { return packet_loss_challenge_; }
    std::uint64_t bytes_out() const { return bytes_out_; }
    std::uint64_t bytes_in() const { return bytes_in_; }
    // Something was queued with `send` since the last full flush.
    bool sent_since_flush() const { return sent_since_flush_; }
    // Reliable commands sent and waiting for their acknowledgement.
    std::size_t commands_in_flight() const { return sent_.size(); }
    // The sequence number of the last sequenced reliable command queued on
    // channel `channel_id` (the last fragment of a fragmented message), 0
    // before any or for a channel the connection does not have.
    std::uint32_t last_reliable_seq(std::uint8_t channel_id) const;
    // The lowest sequenced reliable number on channel `channel_id` the other
    // side has not acknowledged (still queued or in flight); nullopt when it
    // acknowledged everything queued so far. A message whose last command
    // is at or above it did not reach the other side's game, however far the
    // connection got.
    std::optional<std::uint32_t> oldest_unacknowledged(std::uint8_t channel_id) const;
    // Bytes held in receive windows, ready queues and reassembly buffers.
    std::size_t held_bytes() const { return held_bytes_; }
    // Bytes of memory the commands queued for sending take (not those sent
    // and waiting for their acknowledgement).
    std::size_t queued_bytes() const { return queued_bytes_; }

    // A datagram from this peer's address failed its CRC check.
    void count_crc_failure() { ++packet_loss_crc_; }

private:
    struct AckRecord {
        std::uint8_t type;
        std::uint8_t channel;
        std::uint8_t reserved;
        std::uint32_t seq;
        std::uint32_t sent_time;
    };
    struct UnsentDatagram {
        std::unique_ptr<DatagramBuffer> bytes;
        std::size_t size;
    };

    void set_state(EnetConnectionState state);
    void request_service();
    // Counts a command entering (or, with `leaving`, leaving) the send queues.
    void count_queued(const EnetCommand& command, bool leaving);
    // Cuts the connection when its send queue broke a limit; true when cut.
    bool cut_if_behind();
    void log(LogLevel level, const std::string& text);
    // A line about a datagram the other side should not have sent:
    // rate-limited, so that a flood of them cannot fill the log.
    void log_bad_input(LogLevel level, const std::string& text);
    // The count of bad-input lines held back and not reported yet, if any.
    void report_suppressed_bad_input();

    EnetChannel* find_channel(std::uint8_t id);
    EnetChannel& channel_at(std::size_t index);

    void handle_command(EnetCommand& command);
    bool admit_reliable_data(const EnetCommand& command);
    // Counts one command of the client's own against the rate limit;
    // false (and disconnected) when it is over.
    bool count_command();
    // False when the acknowledgement matched no command in flight.
    bool process_ack(const EnetCommand& ack);
    void update_rtt(std::int32_t sample);
    void handle_data(EnetCommand& command);
    void handle_fragment(EnetChannel& channel, const EnetCommand& fragment);
    // Logs what a channel refused, and disconnects when it was over the
    // buffer limit.
    void take_receipt(EnetChannel::Receipt receipt);
    bool reserve(std::size_t bytes);

    bool dispatch_one();
    void deliver(EnetCommand command);

    void queue_outgoing(OutgoingCommand command);
    void queue_unreliable(EnetCommand command);
    void queue_control(EnetCommandType type, std::span<const std::uint8_t> payload);
    void queue_ack(const EnetCommand& command, std::uint32_t sent_time);
    void send_fragments(std::span<const std::uint8_t> payload, std::uint8_t channel,
                        bool unsequenced);

    bool retransmit_scan();
    void maybe_queue_ping();
    void record_sending(OutgoingCommand& command);
    bool transmit(std::span<const std::uint8_t> datagram);
    std::size_t fragment_size() const { return config_.mtu - 48U; }

    EnetPeerConfig config_;
    EnetClock& clock_;
    std::shared_ptr<const StateCallback> state_callback_;
    std::shared_ptr<const CommandCallback> command_callback_;
    std::shared_ptr<const LogCallback> log_callback_;
    std::shared_ptr<const std::function<void()>> refill_callback_;
    std::shared_ptr<TransportCounters> counters_;

    std::shared_ptr<EnetSocket> socket_;
    std::shared_ptr<ServiceRequests> service_requests_;
    EnetEndpoint endpoint_;
    bool endpoint_known_ = false;
    EnetConnectionState state_ = EnetConnectionState::Disconnected;
    std::uint16_t peer_id_ = 0xFFFF;
    std::uint32_t challenge_;
    std::uint32_t now_ = 0;
    std::uint32_t next_retransmit_check_ = 0;
    std::uint32_t last_ack_time_ = 0;
    std::int32_t rtt_ = 200;
    std::int32_t rtt_var_ = 5;
    std::int32_t last_rtt_sample_ = 0;
    std::uint32_t packet_loss_crc_ = 0;
    std::uint32_t packet_loss_challenge_ = 0;
    std::uint64_t bytes_out_ = 0;
    std::uint64_t bytes_in_ = 0;

    std::vector<std::unique_ptr<EnetChannel>> channels_;
    std::deque<AckRecord> acks_;
    std::vector<OutgoingCommand> sent_;
    std::size_t bytes_in_flight_ = 0;
    std::deque<UnsentDatagram> unsent_;
    std::uint32_t outgoing_unsequenced_group_ = 0;
    UnsequencedWindow incoming_unsequenced_;

    std::size_t received_since_service_ = 0;
    bool sent_since_flush_ = false;
    bool delivery_cap_reached_ = false;
    std::size_t held_bytes_ = 0;
    std::size_t queued_bytes_ = 0;
    // When the send queue last became non-empty.
    std::uint32_t queued_since_ = 0;
    bool send_queue_over_ = false;
    std::uint32_t rate_second_ = 0xFFFFFFFF;
    std::uint32_t rate_count_ = 0;
    server::LogRateLimiter bad_input_log_;
    DatagramBuffer scratch_{};
};

}  // namespace tarko::enet
