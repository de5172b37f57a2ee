#pragma once
// The time an inactive actor keeps its seat: when the game's player TTL
// passes without its player coming back, the actor goes for good and the
// others are told, as for any leave.

namespace server {

class Game;
struct Actor;

// Schedules the end of the inactive `actor`'s stay (nothing for a seat kept
// while the game lives). The task does nothing when the actor came back (or
// went inactive again) in the meantime, or the game is gone.
void schedule_seat_expiry(Game& game, const Actor& actor);

}  // namespace server
