#pragma once
// The road client: one player's way from the name server through the master
// server into a room and back, over one Connection at a time. It
// authenticates, carries its token from server to server, sends what the
// caller asks for when it is where that can be answered, and turns what the
// servers answer and send into ClientEvents.
//
// The caller pumps it (`service`, every frame) and takes events (`poll`);
// nothing waits and nothing is called back. Requests return a Status: a
// refusal here (wrong state, bad argument) is an error value with a text;
// the server's answers come as events.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_config.hpp"
#include "client/client_event.hpp"
#include "client/connection.hpp"
#include "client/requests.hpp"
#include "enet/endpoint.hpp"

namespace tarko::client {

enum class ClientState : std::uint8_t {
    Idle = 0,  // the numbers of TARKO_STATE_*
    Connecting = 1,
    Lobby = 2,
    Joining = 3,
    InRoom = 4,
    Leaving = 5,
    Rejoining = 6,  // the connection was lost: on the way back into the room
};

enum class StatusCode : std::int8_t {
    Ok = 0,  // the numbers of the C interface's status codes
    Null = -1,
    Argument = -2,
    State = -3,
    Address = -4,
    Network = -5,
    Send = -6,
    Memory = -7,
};

// The outcome of a request: Ok, or a refusal and its text.
struct Outcome {
    StatusCode code = StatusCode::Ok;
    std::string text;

    bool ok() const { return code == StatusCode::Ok; }
    static Outcome success() { return {}; }
};

class Client {
public:
    // `config` must have passed check_config.
    explicit Client(ClientConfig config);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client();

    // Sets off for the name server (or the direct game server). Resolving a
    // host name may block; a numeric address does not.
    Outcome connect();
    // Ends the road now: Disconnected (Caller) follows.
    Outcome disconnect();
    // Reads, sends and moves along the road; never waits. A caller that
    // waits for the socket's readiness itself may leave the reading out when
    // it is not readable: timers and sending still run.
    void service(bool read_socket = true);
    std::optional<ClientEvent> poll();
    bool has_events() const { return !events_.empty(); }

    Outcome join(JoinRequest request);
    // Back into the actor this user kept in `game_id`: a join in mode
    // RejoinOnly. Rejoined on success; an Error (the server's code and
    // text) when the room holds no seat of this user.
    Outcome rejoin(const std::string& game_id);
    // With `keep_seat` the actor stays in the room, inactive, for the room's
    // player TTL (a room without one removes it as usual).
    Outcome leave(bool keep_seat = false);
    Outcome raise_event(const RaiseRequest& request);
    Outcome set_properties(std::int32_t actor, ser::HashtablePtr properties,
                           ser::HashtablePtr expected);
    Outcome change_groups(std::optional<std::vector<std::uint8_t>> remove,
                          std::optional<std::vector<std::uint8_t>> add);
    Outcome join_lobby(LobbyChoice lobby);
    Outcome leave_lobby();
    Outcome list_games(const std::string& sql_filter);
    Outcome lobby_statistics();

    ClientState state() const { return state_; }
    const ClientConfig& config() const { return config_; }
    const std::string& user_id() const { return user_id_; }
    const std::string& game_id() const { return in_room() ? game_id_ : empty_; }
    std::int32_t actor_number() const { return in_room() ? actor_ : 0; }
    const std::vector<std::int32_t>& actors() const { return actors_; }
    std::int32_t master_client() const { return master_client_; }

    // The current hop's connection (none between hops): the lower layer, for
    // what the road does not offer.
    Connection* connection() { return connection_.get(); }
    // Counts the connections opened so far: a new value means a new socket.
    std::uint64_t connection_serial() const { return connection_serial_; }
    // Sees every payload of every hop before the road does; true takes it.
    void set_tap(Connection::Tap tap);
    std::uint64_t datagrams_in() const;
    std::uint64_t transport_warnings() const;

private:
    enum class Hop : std::uint8_t { Name, Master, Game };
    enum class Stage : std::uint8_t {
        Connecting,    // transport handshake
        Init,          // Init sent
        KeyExchange,   // our public value sent
        Regions,       // regions asked for
        Authenticate,  // authentication sent
        Ready,         // authenticated at the master (or direct game) server
        MasterJoin,    // a join sent to the master server
        Enter,         // entering the room
        InRoom,
        Leaving,  // leave sent
        Waiting,  // no connection: a hop to begin again at retry_at_
    };

    bool in_room() const { return state_ == ClientState::InRoom; }
    std::uint32_t now() const;
    const char* hop_name() const;
    bool direct() const { return !config_.direct_game_server.empty(); }
    // A stage with a deadline: the server owes an answer.
    bool waits_for_answer() const;

    // Opens the hop's connection; false (open_error_ says why) when no
    // socket could be had.
    bool begin_hop(Hop hop, const enet::EnetEndpoint& to);
    // Travels to a server named by another: resolves, checks, begins. False
    // when the road ended instead.
    bool travel(Hop hop, const std::string& address);
    void retire_connection();
    void retry_hop_later();
    void go_home();
    void after_handshake();
    void on_message(const ser::MessageEnvelope& message, std::uint8_t channel, bool reliable);
    void on_event(const ser::EventMessage& message, std::uint8_t channel, bool reliable);
    void on_response(const ser::OperationResponseMessage& response);
    void on_regions(const ser::OperationResponseMessage& response);
    void on_authenticated(const ser::OperationResponseMessage& response);
    void on_master_answer(const ser::OperationResponseMessage& response);
    void on_entered(const ser::OperationResponseMessage& response);
    void on_room_answer(const ser::OperationResponseMessage& response);
    void on_closed();
    // The game server stopped answering while in a room: with auto_rejoin,
    // the road begins again towards the room's seat. False when it is not
    // to be tried.
    bool begin_auto_rejoin(DisconnectReason reason, const std::string& why);
    // Starts journey `rejoin_attempt_` of an automatic rejoin after
    // `delay_ms`, from the name server (or the game server reached directly).
    void start_rejoin_attempt(std::uint32_t delay_ms);
    // The wait before journey `attempt` (2 and later) of an automatic rejoin.
    std::uint32_t rejoin_delay(std::uint32_t attempt) const;
    // An automatic rejoin gave up: RejoinFailed with the server's answer (or
    // return code 0 and `why` when the road itself failed).
    void rejoin_failed(std::uint8_t operation, std::int32_t code, std::string why);
    bool auto_rejoining() const { return rejoin_attempt_ != 0; }
    void send_enter(bool create);
    void send_pending();
    // Sends and flushes at once: the road's own requests.
    bool send_request(const ser::OperationRequestMessage& request,
                      enet::SendOptions options = {});
    // Queues a request of the caller's in the room; the next service sends.
    Outcome send_in_room(const char* what, const ser::OperationRequestMessage& request,
                         enet::SendOptions options = {});
    Outcome queue_at_master(const char* what, ser::OperationRequestMessage request);
    void refused(const ser::OperationResponseMessage& response);
    void emit(ClientEvent event);
    void emit_left();
    // Ends the road with Disconnected (reason, text).
    void fail(DisconnectReason reason, std::string text);
    void reset_room();
    LobbyChoice lobby() const { return {config_.lobby_name, config_.lobby_type}; }
    ProviderCredentials credentials() const {
        return {config_.auth_type, config_.auth_parameters, config_.auth_data};
    }

    ClientConfig config_;
    ClientState state_ = ClientState::Idle;
    Hop hop_ = Hop::Name;
    Stage stage_ = Stage::Waiting;
    std::unique_ptr<Connection> connection_;
    std::uint64_t connection_serial_ = 0;
    Connection::Tap tap_;
    enet::EnetEndpoint hop_address_;
    std::optional<enet::EnetEndpoint> home_;  // the master (or direct game) server
    std::optional<enet::EnetEndpoint> name_server_;
    std::string region_address_;  // the chosen region's master server
    std::string open_error_;
    std::uint32_t stage_deadline_ = 0;
    std::uint32_t retry_at_ = 0;
    int retries_ = 0;
    std::deque<ClientEvent> events_;

    std::string token_;
    std::string user_id_;
    // A join waiting for the master server, or under way.
    std::optional<JoinRequest> join_;
    std::uint8_t join_operation_ = 0;
    std::uint32_t join_retry_at_ = 0;  // a join to send again then; 0 none
    int join_retries_ = 0;
    std::deque<ser::OperationRequestMessage> pending_;  // for the master server
    std::string game_id_;
    std::string game_server_;  // the address the master server named
    std::int32_t actor_ = 0;
    std::vector<std::int32_t> actors_;
    std::int32_t master_client_ = 0;
    std::deque<std::int32_t> property_targets_;  // set-properties answers to come
    // The journey of an automatic rejoin under way (1 the first); 0 none.
    std::uint32_t rejoin_attempt_ = 0;
    std::uint64_t closed_datagrams_in_ = 0;
    std::uint64_t closed_transport_warnings_ = 0;
    static const std::string empty_;
};

}  // namespace tarko::client
