#pragma once
// The game server role: the rooms themselves. A client authenticates with the
// token the master server gave it, which admits it to the game written in its
// record; it then enters that game as an actor, changes properties, raises
// events and leaves. A client that goes away takes its actor out of its game
// and the others are told.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/handler/handler_base.hpp"
#include "server/world/event_cache.hpp"

namespace server {

class Event;
class Game;
struct Actor;

class GameServerHandler final : public HandlerBase {
public:
    using HandlerBase::HandlerBase;
    // Takes the actor, if any, out of its game without telling the others:
    // the normal way out is on_disconnect.
    ~GameServerHandler() override;

    ServerType role() const override { return ServerType::GameServer; }

    void on_disconnect() override;
    void HandleOperationRequest(const tarko::ser::OperationRequestMessage& request, bool encrypted,
                                const tarko::enet::EnetCommandHeader& header) override;

    bool joined() const { return actor != nullptr; }

    std::shared_ptr<Game> game;
    // This client's actor in `game`; null until it entered and again once it
    // left. Actors live in a list, so the pointer stays valid while the actor
    // is in the game.
    Actor* actor = nullptr;

private:
    // The flood of the event cache to this client's actor, while under way.
    std::optional<FloodProgress> flood_;

    // Admission (game_server_handler_admission.cpp).
    void authenticate_client(const tarko::ser::OperationRequestMessage& request, bool encrypted);
    // True when the record's game admitted the client; otherwise the client
    // was refused (and is being disconnected) or waits for an unsolicited
    // entry.
    bool admit_to_recorded_game(std::uint8_t operation_code);
    // A refusal answered for `operation_code`; the client goes once it has
    // the answer.
    void refuse_and_disconnect(std::uint8_t operation_code, std::int16_t return_code,
                               std::string_view text);
    bool is_mirrored(const Game& candidate) const;
    void enter_unsolicited(const tarko::ser::OperationRequestMessage& request);
    // The public address of a game server that takes unsolicited clients.
    std::string_view unsolicited_address() const;

    // Entering (game_server_handler_entry.cpp). True when the client joined.
    bool enter_game(const tarko::ser::OperationRequestMessage& request);
    // Sends the new actor the game's event cache (up to `cache_end` when
    // given), then, for a rejoiner, what it missed, as much as its
    // connection takes now and the rest as it drains (the transport asks for
    // more).
    void flood_event_cache(std::optional<std::uint64_t> cache_end = std::nullopt);
    void continue_flood();
    // Back into `seat`, the actor the user kept (inactive, or still active
    // on another connection, which loses it).
    bool rejoin(const tarko::ser::OperationRequestMessage& request, Actor& seat);
    // The answer to an entry: the actor list, flags, game properties, the
    // actor's number and the properties of the others.
    tarko::ser::OperationResponseMessage entry_answer(std::uint8_t operation_code,
                                                     tarko::ser::HashtablePtr others) const;
    // This client plays `actor` from now on; another connection of its
    // player may take it over.
    void play(Actor& actor);
    // Another connection took this client's actor: it goes without a word
    // to the room.
    void taken_over();

    // Properties (game_server_handler_properties.cpp).
    void set_properties(const tarko::ser::OperationRequestMessage& request);
    // Answers a property change whose keys the tables refused (-2).
    void refuse_crowded_properties(std::uint8_t operation_code);

    // Events and interest groups (game_server_handler_events.cpp).
    void raise_event(const tarko::ser::OperationRequestMessage& request,
                     const tarko::enet::EnetCommandHeader& header);
    void change_interest_groups(const tarko::ser::OperationRequestMessage& request);

    // Leaving (game_server_handler.cpp).
    void leave(const tarko::ser::OperationRequestMessage& request);
    // Removes the actor (announcing it unless room events are suppressed)
    // and drops the game; with `keep_seat`, in a game with a player TTL, the
    // actor stays as an inactive one.
    void leave_game(bool keep_seat);

    void answer(std::uint8_t operation_code, std::int16_t return_code,
                std::optional<std::string> text = std::nullopt, std::uint8_t channel = 0);
};

}  // namespace server
