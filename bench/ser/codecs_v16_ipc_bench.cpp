// GpBinaryV16 and IPC message throughput on one core, for the same join and
// raise-event requests as the GpBinaryV18 benchmark.
// Goal: at least 1,000,000 messages/s per direction, without heap
// allocations on encode beyond the output buffer. The "allocs" counter is
// heap allocations per message.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "ser/gp_binary_v16.hpp"
#include "ser/ipc_binary_protocol.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC cannot see
// that the replaced new and delete pair up and warns about malloc/free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace tarko::ser {
namespace {

// A join-game request: game id, eight mixed room properties, flags and
// numbers, as a client sends it when entering a room.
MessageEnvelope join_request() {
    auto properties = make_hashtable();
    (*properties)[Value(std::uint8_t{255})] = Value(std::uint8_t{8});  // max players
    (*properties)[Value(std::uint8_t{254})] = Value(true);             // open
    (*properties)[Value(std::uint8_t{253})] = Value(true);             // visible
    (*properties)[Value(std::uint8_t{250})] = Value(std::vector<std::string>{"map", "mode"});
    (*properties)[Value("map")] = Value("harbour");
    (*properties)[Value("mode")] = Value(3);
    (*properties)[Value("skill")] = Value(1450);
    (*properties)[Value("ranked")] = Value(false);

    OperationRequestMessage request;
    request.operation_code = 226;
    request.parameters[255] = Value("room-7f3a9c21");
    request.parameters[248] = Value(properties);
    request.parameters[241] = Value(true);   // broadcast properties
    request.parameters[215] = Value(true);   // join mode create-if-missing
    request.parameters[235] = Value(60000);  // empty-room lifetime
    request.parameters[232] = Value(12000);  // player lifetime
    request.parameters[237] = Value(false);  // suppress room events
    return MessageEnvelope{std::move(request), false};
}

// A raise-event request whose event data is a hashtable of about 100 bytes.
MessageEnvelope raise_event_request() {
    auto data = make_hashtable();
    (*data)[Value(std::uint8_t{0})] = Value(std::vector<float>{12.5f, 0.0f, -3.25f});  // position
    (*data)[Value(std::uint8_t{1})] = Value(std::vector<float>{0.0f, 0.707f, 0.0f, 0.707f});
    (*data)[Value(std::uint8_t{2})] = Value(std::int16_t{87});  // health
    (*data)[Value(std::uint8_t{3})] = Value("sprint");          // state
    (*data)[Value(std::uint8_t{4})] = Value(1234567);           // tick
    (*data)[Value(std::uint8_t{5})] = Value(Bytes(24, 0x5A));   // input bits
    (*data)[Value(std::uint8_t{6})] = Value(std::int64_t{1702569600123});

    OperationRequestMessage request;
    request.operation_code = 253;
    request.parameters[244] = Value(std::uint8_t{7});  // event code
    request.parameters[245] = Value(data);
    request.parameters[247] = Value(std::uint8_t{0});  // receivers: others
    return MessageEnvelope{std::move(request), false};
}

void set_counters(benchmark::State& state, std::size_t allocations, std::size_t bytes) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations) /
                                                  static_cast<double>(state.iterations()));
}

template <class Protocol>
void encode_into_reused_buffer(benchmark::State& state, const Protocol& protocol,
                               const MessageEnvelope& envelope) {
    Bytes out;
    out.reserve(512);
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        out.clear();
        if (!protocol.encode_message_to(out, envelope)) {
            state.SkipWithError("encode failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, g_allocations.load() - before, out.size());
}

template <class Protocol>
void decode(benchmark::State& state, const Protocol& protocol, const MessageEnvelope& envelope) {
    const Bytes packet = *protocol.encode_message(envelope);
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        auto message = protocol.decode_message(packet);
        if (!message) {
            state.SkipWithError("decode failed");
            break;
        }
        benchmark::DoNotOptimize(message);
    }
    set_counters(state, g_allocations.load() - before, packet.size());
}

const GpBinaryV16& v16() {
    static const GpBinaryV16 protocol;
    return protocol;
}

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
