// GpBinaryV18 message throughput on one core, and the payload cipher.
// Goal: at least 1,000,000 messages/s per direction for the join and raise
// event requests, without heap allocations beyond the Values themselves.
// The "allocs" counter is heap allocations per message.

#include <memory>

#include <benchmark/benchmark.h>

#include "bench/ser/bench_messages.hpp"
#include "ser/gp_binary_v18.hpp"

namespace tarko::ser {
namespace {

using bench::join_request;
using bench::raise_event_request;
using bench::set_counters;

void encode_into_reused_buffer(benchmark::State& state, const MessageEnvelope& envelope) {
    const GpBinaryV18 protocol;
    Bytes out;
    out.reserve(512);
    const std::size_t before = bench::allocation_count();
    for (auto _ : state) {
        out.clear();
        if (!protocol.encode_message_to(out, envelope)) {
            state.SkipWithError("encode failed");
        }
        benchmark::DoNotOptimize(out.data());
    }
    set_counters(state, bench::allocation_count() - before, out.size());
}

void encode_fresh(benchmark::State& state, const MessageEnvelope& envelope) {
    const GpBinaryV18 protocol;
    std::size_t size = 0;
    const std::size_t before = bench::allocation_count();
    for (auto _ : state) {
        auto packet = protocol.encode_message(envelope);
        size = packet->size();
        benchmark::DoNotOptimize(packet);
    }
    set_counters(state, bench::allocation_count() - before, size);
}

void decode(benchmark::State& state, const MessageEnvelope& envelope) {
    const GpBinaryV18 protocol;
    const Bytes packet = *protocol.encode_message(envelope);
    const std::size_t before = bench::allocation_count();
    for (auto _ : state) {
        auto message = protocol.decode_message(packet);
        if (!message) {
            state.SkipWithError("decode failed");
        }
        benchmark::DoNotOptimize(message);
    }
    set_counters(state, bench::allocation_count() - before, packet.size());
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
    const std::size_t before = bench::allocation_count();
    for (auto _ : state) {
        auto sealed = client.encryption().encrypt(payload);
        auto opened = server.encryption().decrypt(*sealed);
        benchmark::DoNotOptimize(opened);
    }
    set_counters(state, bench::allocation_count() - before, payload.size());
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
