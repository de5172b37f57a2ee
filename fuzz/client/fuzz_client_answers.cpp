// What a server sends, as the client library reads it: answers and events
// read into client events, their values turned into the C interface's and
// back. Any input must end without a crash, a leak or undefined behaviour.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz/client/answers_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarko::fuzzing::read_server_message(std::span<const std::uint8_t>(data, size));
    return 0;
}
