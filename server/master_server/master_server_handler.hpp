#pragma once
// The master server role: lobbies with their game lists and statistics,
// finding friends, and the ways into a game (create, join by id, matchmaking)
// that end with the hand-over to a game server.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/handler/handler_base.hpp"
#include "server/master_server/game_list.hpp"

namespace server {

class App;
class Game;
class Lobby;
struct LobbyListener;
struct LobbySelection;

class MasterServerHandler final : public HandlerBase {
public:
    // Game-list changes kept per client between two updates; removal markers
    // are kept beyond it.
    static constexpr std::size_t kMaxPendingChanges = 500;
    // Statistics and game-list updates go out once more than this many
    // milliseconds passed since the last ones.
    static constexpr std::int64_t kStatisticsIntervalMs = 5000;

    MasterServerHandler(ServerContext& manager, std::shared_ptr<Peer> client, bool unsolicited);
    // Ends the lobby subscription; the base stores the client's record.
    ~MasterServerHandler() override;

    ServerType role() const override { return ServerType::MasterServer; }

    void HandleOperationRequest(const tarko::ser::OperationRequestMessage& request, bool encrypted,
                                const tarko::enet::EnetCommandHeader& header) override;
    void slow_update() override;

    bool joined() const { return joined_lobby_ != nullptr; }
    const std::shared_ptr<Lobby>& joined_lobby() const { return joined_lobby_; }
    const std::vector<PendingGameChange>& pending_changes() const { return pending_changes_; }

private:
    void authenticate_client(const tarko::ser::OperationRequestMessage& request, bool encrypted);
    void sql_game_list(const tarko::ser::OperationRequestMessage& request);
    void lobby_statistics(const tarko::ser::OperationRequestMessage& request);
    void find_friends(const tarko::ser::OperationRequestMessage& request);
    void join_random_game(const tarko::ser::OperationRequestMessage& request);
    void join_game(const tarko::ser::OperationRequestMessage& request);
    void create_game(const tarko::ser::OperationRequestMessage& request);
    void leave_lobby(const tarko::ser::OperationRequestMessage& request);
    void join_lobby(const tarko::ser::OperationRequestMessage& request);

    // The lobby a request addresses, or null after answering the decode
    // error. May throw SqlLobbyError when an SQL lobby cannot be opened.
    std::shared_ptr<Lobby> select_lobby(const tarko::ser::OperationRequestMessage& request);
    // Makes `lobby` the joined one, replacing any earlier subscription.
    void subscribe(std::shared_ptr<Lobby> lobby);
    void unsubscribe();

    // The ids of the games of SQL lobby `lobby` that `filter` selects; none
    // after answering the filter's error for `operation`.
    std::optional<std::vector<std::string>> query_sql_lobby(Lobby& lobby, std::string_view filter,
                                                            std::uint8_t operation);
    // A new game `game_id` (generated when empty) in `lobby` on a game server
    // picked at random; null after answering the refusal for `operation`.
    std::shared_ptr<Game> create_on_game_server(Lobby& lobby, std::string_view game_id,
                                                std::uint8_t operation);
    // Points the client's record at `game` (reserving it when `created`),
    // offers the record to the other processes and answers with the address
    // and token (and the game id when `with_game_id`).
    void send_to_game(const std::shared_ptr<Game>& game, bool created, std::uint8_t operation,
                      bool with_game_id);

    void send_lobby_statistics_event();
    void send_application_statistics_event();
    void send_game_list_event(tarko::ser::HashtablePtr games);

    std::shared_ptr<Lobby> joined_lobby_;
    // This client's entry in the joined lobby's listeners (type 0 lobbies).
    std::shared_ptr<LobbyListener> lobby_listener_;
    std::vector<PendingGameChange> pending_changes_;
    // The manager's elapsed milliseconds at the last statistics broadcast.
    std::int64_t last_statistics_ms_ = 0;
};

}  // namespace server
