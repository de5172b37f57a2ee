// Arbitrary tokens against JWT provider rows: no crash, no hang, no leak.

#include "fuzz/server/auth_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    server::fuzzing::check_token({data, size});
    return 0;
}
