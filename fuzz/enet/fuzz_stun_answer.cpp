#include <cstddef>
#include <cstdint>

#include "enet/stun.hpp"

// Answers to a fixed transaction: the fuzzer finds the id in the seeds.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const tarko::enet::StunTransactionId id{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool answered = false;
    auto endpoint = tarko::enet::parse_stun_answer({data, size}, id, answered);
    if (endpoint)
        (void)tarko::enet::endpoint_text(*endpoint);
    return 0;
}
