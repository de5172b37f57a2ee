// GpBinaryV18 message throughput on one core, and the payload cipher.
// Goal: at least 1,000,000 messages/s per direction for the join and raise
// event requests, without heap allocations beyond the Values themselves.
// The "allocs" counter is heap allocations per message.

#include <atomic>
#include <cstdlib>
#include <new>

#include <memory>

#include <benchmark/benchmark.h>

#include "ser/gp_binary_v18.hpp"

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

void encode_into_reused_buffer(benchmark::State& state, const MessageEnvelope& envelope) {
    const GpBinaryV18 protocol;
    Bytes out;
    out.reserve(512);
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        out.clear();
        if (!protocol.encode_message_to(out, envelope)) {
            state.SkipWithError("encode failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, g_allocations.load() - before, out.size());
}

void encode_fresh(benchmark::State& state, const MessageEnvelope& envelope) {
    const GpBinaryV18 protocol;
    std::size_t size = 0;
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        auto packet = protocol.encode_message(envelope);
        size = packet->size();
        benchmark::DoNotOptimize(packet);
    }
    set_counters(state, g_allocations.load() - before, size);
}

void decode(benchmark::State& state, const MessageEnvelope& envelope) {
    const GpBinaryV18 protocol;
    const Bytes packet = *protocol.encode_message(envelope);
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        auto message = protocol.decode_message(packet);
        if (!message) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(message);
    }
    set_counters(state, g_allocations.load() - before, packet.size());
}

void BM_JoinRequestEncode(benchmark::State& state) {
    encode_into_reused_buffer(state, join_request());
}
void BM_JoinRequestEncodeFreshBuffer(benchmark::State& state) {
    encode_fresh(state, join_request());
}
void BM_JoinRequestDecode(benchmark::State& state) {
    decode(state, join_request());
}
void BM_RaiseEventEncode(benchmark::State& state) {
    encode_into_reused_buffer(state, raise_event_request());
}
void BM_RaiseEventEncodeFreshBuffer(benchmark::State& state) {
    encode_fresh(state, raise_event_request());
}
void BM_RaiseEventDecode(benchmark::State& state) {
    decode(state, raise_event_request());
}

BENCHMARK(BM_JoinRequestEncode);
BENCHMARK(BM_JoinRequestEncodeFreshBuffer);
BENCHMARK(BM_JoinRequestDecode);
BENCHMARK(BM_RaiseEventEncode);
BENCHMARK(BM_RaiseEventEncodeFreshBuffer);
BENCHMARK(BM_RaiseEventDecode);

// Encrypting and decrypting one 200-byte payload with an agreed key.
void BM_Encrypt200Bytes(benchmark::State& state) {
    GpBinaryV18 client;
    GpBinaryV18 server;
    auto request = client.begin_key_exchange();
    auto decoded = server.decode_message(*request);
    auto answer = server.answer_key_exchange(std::get<InternalOperationRequest>(decoded->message));
    if (!answer || !client.finish_key_exchange(InternalOperationResponse{*answer})) {
        state.SkipWithError("key exchange failed");
        return;
    }
    const Bytes payload(200, 0x42);
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        auto sealed = client.encryption().encrypt(payload);
        auto opened = server.encryption().decrypt(*sealed);
        benchmark::DoNotOptimize(opened);
    }
    set_counters(state, g_allocations.load() - before, payload.size());
}
BENCHMARK(BM_Encrypt200Bytes);

// Every connecting client gets a protocol object (and another one when its
// Init names a different protocol), whether or not it ever encrypts.
void BM_NewProtocolObject(benchmark::State& state) {
    for (auto _ : state) {
        auto protocol = std::make_unique<GpBinaryV18>();
        benchmark::DoNotOptimize(protocol);
    }
}
BENCHMARK(BM_NewProtocolObject);

// The server's side of a key exchange on a fresh connection: seeding, key
// pair and shared secret.
void BM_ServerKeyExchange(benchmark::State& state) {
    GpBinaryV18 client;
    auto request = client.begin_key_exchange();
    for (auto _ : state) {
        GpBinaryV18 server;
        auto decoded = server.decode_message(*request);
        auto answer =
            server.answer_key_exchange(std::get<InternalOperationRequest>(decoded->message));
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ServerKeyExchange);

}  // namespace
}  // namespace tarko::ser

BENCHMARK_MAIN();
