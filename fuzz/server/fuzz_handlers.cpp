#include <cstddef>
#include <cstdint>

#include <spdlog/spdlog.h>

#include "fuzz/server/handler_driver.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every client logs; the fuzzer wants none of it.
    spdlog::set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    server::fuzzing::run_handler_script({data, size});
    return 0;
}
