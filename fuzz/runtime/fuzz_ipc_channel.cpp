/*
 * Turns logging off once, then runs each fuzzer input through the shared IPC channel driver.
 */
#include <cstddef>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "fuzz/runtime/ipc_channel_driver.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    server::fuzzing::run_ipc_stream({data, size});
    return 0;
}
