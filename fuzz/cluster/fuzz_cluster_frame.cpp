// Feeds messages of the cluster channel, which any client of the Redis
// server can publish, to the frame decoder. Whatever decodes must encode
// again to the very same bytes' meaning: the same node and an equal record.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "cluster/cluster_frame.hpp"
#include "cluster/heartbeat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    (void)server::cluster::frame_node(input);
    auto decoded = server::cluster::decode_frame(input);
    if (!decoded)
        return 0;
    (void)server::cluster::read_heartbeat(decoded->event);
    tarko::ser::Bytes frame;
    if (!server::cluster::append_frame(frame, decoded->node, decoded->event))
        std::abort();
    auto again = server::cluster::decode_frame(frame);
    if (!again || again->node != decoded->node || !(again->event == decoded->event))
        std::abort();
    return 0;
}
