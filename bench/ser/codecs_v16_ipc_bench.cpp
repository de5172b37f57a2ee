// GpBinaryV16 and IPC message throughput on one core, for the same join and
// raise-event requests as the GpBinaryV18 benchmark.
// Goal: at least 1,000,000 messages/s per direction, without heap
// allocations on encode beyond the output buffer. The "allocs" counter is
// heap allocations per message.

#include <benchmark/benchmark.h>

#include "bench/ser/bench_messages.hpp"
#include "ser/gp_binary_v16.hpp"
#include "ser/ipc_binary_protocol.hpp"

namespace tarko::ser {
namespace {

using bench::join_request;
using bench::raise_event_request;
using bench::set_counters;

// Works for any protocol type with encode_message_to(), so V16 and IPC go through the same loop
// and their figures compare directly.
template <class Protocol>
void encode_into_reused_buffer(benchmark::State& state, const Protocol& protocol,
                               const MessageEnvelope& envelope) {
    Bytes out;
    // Reserved before the first count is read, so this allocation is not charged to the codec.
    // clear() keeps the capacity, so a message outgrowing 512 bytes pays for growth once rather
    // than on each pass.
    out.reserve(512);
    const std::size_t before = bench::allocation_count();
    for (auto _ : state) {
        out.clear();
        if (!protocol.encode_message_to(out, envelope)) {
            state.SkipWithError("encode failed");
            // SkipWithError() only marks the run as failed; the loop has to be left explicitly.
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // out is cleared at the start of each pass, so its size here is that of the last message and
    // not a running total.
    set_counters(state, bench::allocation_count() - before, out.size());
}

// The packet is encoded once, ahead of the first count, and the same bytes are decoded on each
// pass.
template <class Protocol>
void decode(benchmark::State& state, const Protocol& protocol, const MessageEnvelope& envelope) {
    const Bytes packet = *protocol.encode_message(envelope);
    const std::size_t before = bench::allocation_count();
    for (auto _ : state) {
        // Declared inside the loop, so destroying the decoded message is part of the measured
        // time, and its allocations recur on each pass.
        auto message = protocol.decode_message(packet);
        if (!message) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(message);
    }
    set_counters(state, bench::allocation_count() - before, packet.size());
}

// Built on first use, while the caller's arguments are evaluated, and therefore before the helper
// reads its first count. The V16 benchmarks share this one const object.
const GpBinaryV16& v16() {
    static const GpBinaryV16 protocol;
    return protocol;
}

// The temporary envelope lives until the helper returns, so its reference stays valid throughout
// the loop, and building it is neither timed nor counted.
void BM_V16JoinRequestEncode(benchmark::State& state) {
    encode_into_reused_buffer(state, v16(), join_request());
}
void BM_V16JoinRequestDecode(benchmark::State& state) {
    decode(state, v16(), join_request());
}
void BM_V16RaiseEventEncode(benchmark::State& state) {
    encode_into_reused_buffer(state, v16(), raise_event_request());
}
void BM_V16RaiseEventDecode(benchmark::State& state) {
    decode(state, v16(), raise_event_request());
}
// Same messages and helpers as the V16 pair; just the protocol argument differs.
void BM_IpcJoinRequestEncode(benchmark::State& state) {
    encode_into_reused_buffer(state, ipc_binary_protocol(), join_request());
}
void BM_IpcJoinRequestDecode(benchmark::State& state) {
    decode(state, ipc_binary_protocol(), join_request());
}
void BM_IpcRaiseEventEncode(benchmark::State& state) {
    encode_into_reused_buffer(state, ipc_binary_protocol(), raise_event_request());
}
void BM_IpcRaiseEventDecode(benchmark::State& state) {
    decode(state, ipc_binary_protocol(), raise_event_request());
}

// The library may call a registered function several times while it settles on an iteration count,
// so the setup in the helpers can run more than once.
BENCHMARK(BM_V16JoinRequestEncode);
BENCHMARK(BM_V16JoinRequestDecode);
BENCHMARK(BM_V16RaiseEventEncode);
BENCHMARK(BM_V16RaiseEventDecode);
BENCHMARK(BM_IpcJoinRequestEncode);
BENCHMARK(BM_IpcJoinRequestDecode);
BENCHMARK(BM_IpcRaiseEventEncode);
BENCHMARK(BM_IpcRaiseEventDecode);

}  // namespace
}  // namespace tarko::ser

BENCHMARK_MAIN();
