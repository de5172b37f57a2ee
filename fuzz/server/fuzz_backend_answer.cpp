// Arbitrary bodies as a game backend's answer: no crash, no hang, no leak.

#include "fuzz/server/auth_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    server::fuzzing::read_backend_answer({data, size});
    return 0;
}
