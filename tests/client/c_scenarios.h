/* Scenarios of the C interface, written in C as a game would use it. Each
 * returns NULL when it held, or a text saying what did not. The C++ test
 * runner starts the servers they talk to. */
#ifndef TARKO_TESTS_CLIENT_C_SCENARIOS_H
#define TARKO_TESTS_CLIENT_C_SCENARIOS_H

#ifdef __cplusplus
extern "C" {
#endif

/* Values: make, read, iterate, copy, free, and the building rules. */
const char* c_values_round_trip(void);
/* Every misuse of the table gives its status and a text, never a crash or a
 * hang. `name_server` serves the rows that need a client in a room. */
const char* c_misuse_table(const char* name_server);
/* Servers that cannot be reached end the road with DISCONNECTED and why:
 * one that never answers, a closed port. */
const char* c_unreachable_servers(void);
/* Two players in one room exchange reliable and unreliable events; the bytes
 * arrive as they were sent, small and fragmented. */
const char* c_two_players_exchange_events(const char* name_server);
/* Room and actor properties with every kind of value, and compare-and-set. */
const char* c_properties_and_compare_and_set(const char* name_server);
/* In an SQL lobby, join-random finds the room its filter names; a filter
 * that matches nothing is an ERROR; the game list answers the filter. */
const char* c_join_random_by_sql_filter(const char* name_server);
/* A player speaking `protocol` (16 or 18), encrypting or not, plays with a
 * plain V18 player. */
const char* c_protocol_and_encryption(const char* name_server, int protocol, int encrypt);
/* The server goes away mid-game: DISCONNECTED, and the client is IDLE.
 * `stop_server` kills it. */
const char* c_server_gone_mid_game(const char* name_server, void (*stop_server)(void*),
                                   void* context);
/* In a room with a player TTL: a player whose client ended without a leave
 * keeps its seat, comes back with tarko_client_rejoin into the same actor
 * and gets the reliable events it missed; a leave for now does the same;
 * another user's rejoin is refused with the server's code and text. */
const char* c_rejoin_keeps_the_seat(const char* name_server);
/* Config and event structs of the 1.0 size are served, and nothing beyond
 * their size is read or written. */
const char* c_structs_of_an_older_size(const char* name_server);

#ifdef __cplusplus
}
#endif

#endif
