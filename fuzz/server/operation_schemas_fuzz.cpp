// Decodes arbitrary parameter tables with every operation schema.

#include <cstdlib>

#include "fuzz/server/operation_schemas_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!server::fuzz::check_all_schemas({data, size})) {
        std::abort();
    }
    return 0;
}
