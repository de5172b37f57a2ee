#include "server/handler/handler_base.hpp"

#include <charconv>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "http/request_parser.hpp"
#include "ser/gp_binary_v18.hpp"
#include "server/auth/auth_providers.hpp"
#include "server/client_registry.hpp"
#include "server/handler/authenticate.hpp"
#include "server/protocol/operation_response.hpp"
#include "server/protocol/wire_codes.hpp"
#include "server/server_context.hpp"
#include "server/world/persistent_store.hpp"
#include "server/world/world.hpp"

namespace server {

using tarko::enet::DeliveryMode;
using tarko::enet::EnetCommand;
using tarko::enet::EnetCommandHeader;
using tarko::enet::EnetConnectionState;
using tarko::enet::SendOptions;
using tarko::ser::InitMessage;
using tarko::ser::InternalOperationRequest;
using tarko::ser::InternalOperationResponse;
using tarko::ser::MessageEnvelope;
using tarko::ser::OperationRequestMessage;
using tarko::ser::OperationResponseMessage;
using tarko::ser::Value;

namespace {

constexpr SendOptions kReliableChannel0{0, DeliveryMode::Reliable};

// A decimal number, or 0 when the text is not one.
std::uint8_t version_part(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: from_chars stops at the first character that is not a digit without
    // reporting an error, so "12a" would otherwise count as 12. Empty text and a number too large
    // for unsigned set the error and also give 0.
    if (error != std::errc() || end != text.data() + text.size())
        return 0;
    return static_cast<std::uint8_t>(value);
}

// Keeps empty parts: "4.1." gives "4", "1" and "", and an empty text gives one empty part. The
// parts are views into the caller's characters, so that string must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        // For the last part `at` is npos, and substr then takes all the remaining text.
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

}  // namespace

std::string_view connection_state_name(EnetConnectionState state) {
    switch (state) {
        case EnetConnectionState::Disconnected:
            return "disconnected";
        case EnetConnectionState::Connecting:
            return "connecting";
        case EnetConnectionState::Connected:
            return "connected";
        case EnetConnectionState::Disconnecting:
            return "disconnecting";
        case EnetConnectionState::Stale:
            return "stale";
    }
    // Reached only by a value outside the listed enumerators; the switch has no default, so a
    // compiler that warns about unhandled enumerators can point at a newly added state.
    return "in unknown state";
}

HandlerBase::HandlerBase(ServerContext& manager, std::shared_ptr<Peer> client, bool unsolicited)
    : server_manager(manager), peer(std::move(client)), allow_unsolicited(unsolicited) {}

HandlerBase::~HandlerBase() {
    cancel_provider_check();
    if (auto& transport = peer->enet_peer) {
        transport->set_state_callback(nullptr);
        transport->set_command_callback(nullptr);
        transport->set_log_callback(nullptr);
        transport->set_refill_callback(nullptr);
    }
    if (peer->persistent)
        store_persistent_peer(server_manager, std::move(peer->persistent));
}

void HandlerBase::on_connect() {
    log().info("Client connected!");
}

void HandlerBase::on_disconnect() {
    log().info("Client disconnected!");
}

void HandlerBase::slow_update() {}

void HandlerBase::on_state_change(EnetConnectionState state) {
    log().info("Client is now {}", connection_state_name(state));
}

// The limiter decides from the server's elapsed time. A due summary of held-back lines is written
// whether or not the present line is admitted, and before it, so the log keeps the order of
// events.
bool HandlerBase::admit_bad_input_line() {
    const auto verdict = bad_input_log_.admit(server_manager.elapsed_ms());
    if (verdict.suppressed_before != 0)
        log().warn("{}", bad_input_log_.summary(verdict.suppressed_before));
    return verdict.write;
}

void HandlerBase::report_suppressed_bad_input() {
    if (const auto count = bad_input_log_.take_suppressed(); count != 0)
        log().warn("{}", bad_input_log_.summary(count));
}

void HandlerBase::disconnect_peer() {
    if (peer->enet_peer)
        peer->enet_peer->disconnect(false);
}

namespace {

constexpr std::int64_t kDeliveryCheckIntervalMs = 20;
constexpr int kDeliveryChecks = 100;

// One step of a polling chain: it ends the connection when nothing is in flight or the checks are
// used up, and otherwise schedules itself again with one check fewer. Starting from 100, the
// checks run with 100 down to 0 left, which is 101 checks 20 ms apart, so a client that never
// acknowledges is disconnected after about 2020 ms.
void disconnect_when_delivered(ServerContext& manager, std::weak_ptr<tarko::enet::EnetPeer> watched,
                               int checks_left) {
    const auto transport = watched.lock();
    // A peer that is gone or has left the Connected state needs no disconnect from here, and
    // returning without a new task ends the chain.
    if (!transport || transport->state() != EnetConnectionState::Connected)
        return;
    if (transport->commands_in_flight() == 0 || checks_left <= 0) {
        transport->disconnect(false);
        return;
    }
    // The task holds the context by reference and the peer weakly, so waiting does not keep the
    // peer alive, but the context must outlive its scheduled tasks.
    manager.schedule(kDeliveryCheckIntervalMs,
                     [&manager, watched = std::move(watched), checks_left] {
                         disconnect_when_delivered(manager, watched, checks_left - 1);
                     });
}

}  // namespace

void HandlerBase::disconnect_after_delivery() {
    if (!peer->enet_peer)
        return;
    // The task captures the context through this local rather than `this`, because the handler may
    // be destroyed before the check runs.
    ServerContext& manager = server_manager;
    // Held weakly: the client may be gone by the time the check runs.
    std::weak_ptr<tarko::enet::EnetPeer> watched = peer->enet_peer;
    manager.schedule(kDeliveryCheckIntervalMs, [&manager, watched = std::move(watched)] {
        disconnect_when_delivered(manager, watched, kDeliveryChecks);
    });
}

void HandlerBase::handle_state_report(EnetConnectionState state) {
    try {
        on_state_change(state);
    } catch (const std::exception& e) {
        log().warn("Uncaught exception in ENet connect state change handler: {}", e.what());
    }
    if (state == EnetConnectionState::Connected) {
        on_connect();
        watch_for_init();
        return;
    }
    if (state != EnetConnectionState::Disconnected)
        return;
    report_suppressed_bad_input();
    // A client that left while its backend was asked costs nothing more.
    cancel_provider_check();
    // The role's clean-up must not stop the handler's removal: a handler
    // left in the list would count against the connection limit forever.
    try {
        on_disconnect();
    } catch (const std::exception& e) {
        log().warn("Uncaught exception in ENet connect state change handler: {}", e.what());
    }
    // The record goes to the store now, not when the handler is destroyed a
    // tick later: a client that moves straight on to the next server would
    // otherwise present a token the store does not hold yet.
    if (peer->persistent)
        store_persistent_peer(server_manager, std::move(peer->persistent));
    // The transport is still inside this callback: the handler goes next
    // tick. One removal task per handler, so a stale task can never meet a
    // newer handler at the same address.
    if (removal_scheduled_)
        return;
    removal_scheduled_ = true;
    ServerContext& manager = server_manager;
    const ClientHandler* self = this;
    manager.schedule(0, [&manager, self] { manager.clients().remove(self); });
}

void HandlerBase::watch_for_init() {
    ServerContext& manager = server_manager;
    std::weak_ptr<const bool> seen = init_seen_;
    std::weak_ptr<Peer> client = peer;
    manager.schedule(kInitDeadlineMs, [&manager, seen, client] {
        const auto init_seen = seen.lock();
        const auto alive = client.lock();
        if (!init_seen || *init_seen || !alive || !alive->enet_peer ||
            alive->enet_peer->state() != EnetConnectionState::Connected)
            return;
        ++manager.world().counters.connections_without_init;
        if (alive->logger)
            alive->logger->warn("No Init within {} s of connecting, disconnecting!",
                                kInitDeadlineMs / 1000);
        alive->enet_peer->disconnect(true);
    });
}

bool HandlerBase::admit_key_exchange() {
    const std::int64_t now = server_manager.elapsed_ms();
    if (!key_exchanges_.admit(now, kKeyExchangesPerConnection))
        return false;
    const auto address = tarko::enet::AddressKey::of(peer->enet_peer->endpoint());
    const std::uint32_t per_second = server_manager.key_exchanges_per_address();
    return !address || per_second == 0 ||
           server_manager.world().key_exchanges_by_address.admit(
               address->host, now, per_second, server_manager.key_exchange_burst_per_address());
}

void HandlerBase::handle_command(const EnetCommand& command) {
    try {
        on_receive(command);
    } catch (const std::exception& e) {
        // An exception while handling one command ends only this client's connection; it does not
        // travel up into the transport that called in.
        log().critical("Disconnecting due to uncaught exception in ENet command handler: {}",
                       e.what());
        disconnect_peer();
    }
}

void HandlerBase::on_receive(const EnetCommand& command) {
    const std::span<const std::uint8_t> payload(command.payload.data(), command.payload.size());
    auto decoded = peer->protocol->decode_message(payload);
    if (!decoded) {
        // The HTTP form of Init opens with "POST". A payload that opens with
        // the binary magic byte is a message the decoder refused, and the
        // log says why, however its bytes would read as HTTP.
        if (payload.empty() || payload[0] != tarko::ser::GpBinaryV18::kMagic) {
            if (auto http = parse_request(payload)) {
                on_http_request(*http, command);
                return;
            }
        }
        // The reason logged is the binary decoder's, also when the payload was tried as HTTP and
        // that failed too.
        log_bad_input(spdlog::level::warn, "Invalid packet ({} bytes in length) received: {}",
                      payload.size(), decoded.error().message);
        return;
    }
    const MessageEnvelope& envelope = *decoded;
    if (const auto* init = std::get_if<InitMessage>(&envelope.message)) {
        on_init(*init, command);
    } else if (const auto* request = std::get_if<OperationRequestMessage>(&envelope.message)) {
        HandleOperationRequest(*request, envelope.encrypted, command.header);
    } else if (const auto* internal = std::get_if<InternalOperationRequest>(&envelope.message)) {
        on_internal_operation(*internal, envelope.encrypted, command.header);
    } else {
        // Takes messages that decode properly but are not for a client to send, such as an
        // InitResponseMessage.
        log_bad_input(spdlog::level::warn, "Invalid message type {} received",
                      static_cast<int>(envelope.kind()));
    }
}

void HandlerBase::on_http_request(const HttpRequest& request, const EnetCommand& command) {
    if (request.method != "POST" || request.path != "/" || !request.query.contains("init")) {
        log_bad_input(spdlog::level::warn, "Invalid HTTP request received");
        return;
    }
    InitMessage init;
    if (const auto it = request.query.find("app"); it != request.query.end())
        init.app_id = it->second;
    if (const auto it = request.query.find("clientversion"); it != request.query.end()) {
        // Only a version of exactly four parts is taken; "4.1.6" splits into three and leaves
        // client_version at its defaults.
        if (const auto parts = split(it->second, '.'); parts.size() == 4) {
            init.client_version.part1 = version_part(parts[0]);
            init.client_version.part2 = version_part(parts[1]);
            init.client_version.part4 = version_part(parts[2]);
            init.client_version.part3 = version_part(parts[3]);
        }
    }
    if (const auto it = request.query.find("protocol"); it != request.query.end()) {
        const std::string& protocol = it->second;
        // Eleven characters are the nine of "GpBinaryV" plus one each for major and minor:
        // "GpBinaryV18" gives 1 and 8. Text of another length or prefix leaves the defaults of
        // InitMessage in place.
        if (protocol.size() == 11 && protocol.starts_with("GpBinaryV")) {
            init.protocol_major = static_cast<std::uint8_t>(protocol[9] - '0');
            init.protocol_minor = static_cast<std::uint8_t>(protocol[10] - '0');
        }
    }
    // Must come before the token request below: on_init installs the protocol with which the
    // answer to that request is encoded, and sends the Init response ahead of it.
    on_init(init, command);

    // A body can carry a token, which is turned into an ordinary operation request so that it
    // takes the same path as one sent in binary form. The first two bytes are not part of the
    // token, so the shortest body accepted, five bytes, yields a token of three.
    if (request.body.size() > 4) {
        OperationRequestMessage token_auth;
        token_auth.operation_code = operation::kAuthenticateOnce;
        token_auth.parameters[param::kToken] =
            Value(std::string(request.body.begin() + 2, request.body.end()));
        HandleOperationRequest(token_auth, false, command.header);
    }
}

void HandlerBase::on_init(const InitMessage& init, const EnetCommand& command) {
    auto protocol = tarko::ser::make_protocol(init.protocol_major, init.protocol_minor);
    if (!protocol) {
        log_bad_input(spdlog::level::warn, "Connection init failed: Protocol mismatch");
        disconnect_peer();
        return;
    }
    peer->protocol = std::move(protocol);
    *init_seen_ = true;
    send_message(MessageEnvelope{tarko::ser::InitResponseMessage{}, false},
                 SendOptions{command.header.channel, DeliveryMode::Reliable});
    log().info("Connection init complete");
}

void HandlerBase::HandleOperationRequest(const OperationRequestMessage& request, bool,
                                         const EnetCommandHeader& header) {
    // Requests on other channels are dropped without an answer or a log line.
    if (header.channel != 0)
        return;
    OperationResponseMessage response;
    response.operation_code = request.operation_code;
    // A second authentication gets its own refusal, and the record already held stays untouched.
    // Without a record, kAuthenticate falls through to the unsupported answer like any operation
    // the role did not take.
    if (request.operation_code == operation::kAuthenticate && peer->persistent) {
        response.return_code = return_code::kNotAllowed;
        response.debug_message = "Already authenticated";
        send_response(std::move(response));
        return;
    }
    response.return_code = return_code::kInvalidOperation;
    response.debug_message = fmt::format("Unsupported operation {}", request.operation_code);
    send_response(std::move(response));
    log_bad_input(spdlog::level::warn, "Client sent operation request with unknown opcode: {}",
                  request.operation_code);
}

void HandlerBase::on_internal_operation(const InternalOperationRequest& request, bool,
                                        const EnetCommandHeader& header) {
    if (header.channel != 0)
        return;
    switch (request.operation_code) {
        case internal_operation::kEstablishEncryption: {
            if (!admit_key_exchange()) {
                // The answer a failed exchange gets: the client's key stays
                // as it was.
                InternalOperationResponse refusal;
                refusal.operation_code = request.operation_code;
                refusal.return_code = tarko::ser::key_exchange_code::kServerSideFailed;
                refusal.debug_message = "Too many key exchanges, try again later";
                send_message(MessageEnvelope{std::move(refusal), false}, kReliableChannel0);
                ++server_manager.world().counters.refused_key_exchanges;
                log_bad_input(spdlog::level::warn, "Key exchange refused: too many");
                return;
            }
            auto answer = peer->protocol->answer_key_exchange(request);
            if (!answer) {
                log_bad_input(spdlog::level::err, "Failed to establish encryption: {}",
                              answer.error().message);
                return;
            }
            InternalOperationResponse response;
            static_cast<OperationResponseMessage&>(response) = std::move(*answer);
            send_message(MessageEnvelope{std::move(response), false}, kReliableChannel0);
            ++server_manager.world().counters.key_exchanges;
            log().info("Established encryption");
            return;
        }
        case internal_operation::kPing: {
            InternalOperationResponse response;
            response.operation_code = internal_operation::kPing;
            response.return_code = return_code::kOk;
            response.parameters[internal_param::kPingEcho] =
                request.parameters.find_parameter(internal_param::kPingEcho);
            response.parameters[internal_param::kServerTime] =
                Value(static_cast<std::int32_t>(peer->enet_peer->now_ms()));
            send_message(MessageEnvelope{std::move(response), false}, kReliableChannel0);
            return;
        }
        case internal_operation::kTransportInformation: {
            const auto& announced =
                request.parameters.find_parameter(internal_param::kTransportProtocol);
            if (const auto* protocol = announced.get_if<std::uint8_t>())
                peer->transport_protocol = *protocol;
            log().info("Got informed about transport protocol: {}",
                       transport_protocol_name(peer->transport_protocol));
            return;
        }
        default: {
            OperationResponseMessage response;
            response.operation_code = request.operation_code;
            response.return_code = return_code::kInvalidOperation;
            response.debug_message =
                fmt::format("Unsupported internal operation {}", request.operation_code);
            send_response(std::move(response));
            log_bad_input(spdlog::level::warn,
                          "Client sent internal operation request with unknown opcode: {}",
                          request.operation_code);
            return;
        }
    }
}

void HandlerBase::send_serialized(const tarko::ser::Result<tarko::ser::Bytes>& encoded,
                                  SendOptions options) {
    if (!encoded) {
        log().error("Failed to serialize data: {}", encoded.error().message);
        return;
    }
    // The peer is not tested here, unlike in the disconnect methods, so callers must send only
    // while enet_peer is set.
    peer->enet_peer->send(*encoded, options);
}

void HandlerBase::send_message(const MessageEnvelope& envelope, SendOptions options) {
    send_serialized(peer->protocol->encode_message(envelope), options);
}

void HandlerBase::send_response(OperationResponseMessage response, bool encrypted) {
    send_message(MessageEnvelope{std::move(response), encrypted}, kReliableChannel0);
}

void HandlerBase::authenticate_and_answer(const OperationRequestMessage& request, bool encrypted,
                                          bool issue_token,
                                          std::function<void(OperationResponseMessage&)> on_success,
                                          std::function<void(bool authenticated)> then) {
    if (authenticating_) {
        send_response(operation_response(request.operation_code, return_code::kNotAllowed,
                                         "Authentication in progress"),
                      encrypted);
        return;
    }
    authenticating_ = true;
    authenticate(
        server_manager, *peer, request, issue_token, alive_,
        [this, encrypted, on_success = std::move(on_success),
         then = std::move(then)](OperationResponseMessage response) {
            authenticating_ = false;
            provider_check_ = 0;
            if (response.return_code == return_code::kOk)
                on_success(response);
            else
                ++server_manager.world().counters.refused_authentications;
            send_response(std::move(response), encrypted);
            const bool authenticated = peer->persistent != nullptr;
            if (!authenticated)
                disconnect_after_delivery();
            if (then)
                then(authenticated);
        },
        &provider_check_);
}

void HandlerBase::cancel_provider_check() {
    if (provider_check_ == 0)
        return;
    server_manager.auth_providers().cancel(provider_check_);
    provider_check_ = 0;
}

}  // namespace server
