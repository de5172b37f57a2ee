#pragma once
// What the codec benchmarks share: the two requests they measure and a count
// of heap allocations (this library replaces the global operator new of the
// benchmark program it is linked into).

#include <cstddef>

#include <benchmark/benchmark.h>

#include "ser/message.hpp"

namespace tarko::ser::bench {

// Heap allocations made by the program so far.
std::size_t allocation_count();

// A join-game request: game id, eight mixed room properties, flags and
// numbers, as a client sends it when entering a room.
MessageEnvelope join_request();
// A raise-event request whose event data is a hashtable of about 100 bytes.
MessageEnvelope raise_event_request();

// Items and bytes per iteration, and "allocs" = heap allocations per item.
void set_counters(benchmark::State& state, std::size_t allocations, std::size_t bytes);

}  // namespace tarko::ser::bench
