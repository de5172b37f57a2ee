#pragma once
// The one way a codec's own re-encoding may fail to decode: a key a table
// held twice is written once, and what decoding may cost scales with the
// input's size, so a shorter re-encoding of a costly message may be refused
// for its cost. Any other refusal is a finding.

#include <cstddef>
#include <string>

#include "ser/error.hpp"

namespace tarko::fuzz {

inline bool refused_for_cost(const ser::Error& error, std::size_t encoded_size,
                             std::size_t input_size) {
    return encoded_size < input_size && error.message.find("budget") != std::string::npos;
}

}  // namespace tarko::fuzz
