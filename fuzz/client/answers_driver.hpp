#pragma once
// Runs one input through everything the client library reads of what a
// server sends, beyond the codecs: the readings of answers and events
// (client/answers.hpp) and the conversion of their values into the C
// interface's (client/c_value.hpp).
//
// Input: one selector byte, then a packet as a server would send it.
//   bit 0   the packet is GpBinaryV16 (else V18)
//   bits 1+ the client's own actor number, for the room events
// Used by the fuzzer and by the corpus replay test.

#include <cstdint>
#include <span>

namespace tarko::fuzzing {

void read_server_message(std::span<const std::uint8_t> input);

}  // namespace tarko::fuzzing
