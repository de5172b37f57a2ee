#include "bench/ser/bench_messages.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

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

namespace tarko::ser::bench {

std::size_t allocation_count() {
    return g_allocations.load(std::memory_order_relaxed);
}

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

}  // namespace tarko::ser::bench
