/*
 * Hands each fuzzer input to the shared driver as one script.
 */
#include <cstddef>
#include <cstdint>

#include "fuzz/enet/server_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarko::enet::fuzzing::run_server_script({data, size});
    return 0;
}
