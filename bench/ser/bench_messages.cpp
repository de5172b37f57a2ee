/*
 * Builds the two fixed requests the codec benchmarks measure and counts heap allocations by
 * replacing the program's global operator new. Each allocation through that operator raises one
 * process-wide counter before it reaches malloc. A benchmark builds its message, reads
 * allocation_count(), runs its loop, reads the count again and passes the difference to
 * set_counters(), which turns it into a figure per message. Whatever is allocated between the two
 * readings is charged to the loop, on whichever thread it happens, so setup belongs before the
 * first reading.
 */
#include "bench/ser/bench_messages.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "server/protocol/wire_codes.hpp"

namespace {

// Constant-initialised, so allocations made by other files' static constructors before main
// already find a valid counter.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counting replacements of the global allocation functions. GCC cannot see
// that the replaced new and delete pair up and warns about malloc/free.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// The standard array and nothrow forms of new forward here by default, so they are counted as
// well.
void* operator new(std::size_t size) {
    // Relaxed order is enough because the count guards no other data. It is raised before malloc,
    // so a failed request counts too.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhaustion and throw; asking for one byte
    // gives zero-size requests a real pointer.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The compiler may pick the sized form for a delete, so it has to hand malloc's memory to free
// just as the unsized one does.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace tarko::ser::bench {

namespace operation = ::server::operation;
namespace param = ::server::param;

std::size_t allocation_count() {
    return g_allocations.load(std::memory_order_relaxed);
}

// Byte and string keys share one table, and the values mix bytes, booleans, integers, strings and
// a string array, so one message exercises many of a codec's type branches.
MessageEnvelope join_request() {
    auto properties = make_hashtable();
    (*properties)[Value(std::uint8_t{255})] = Value(std::uint8_t{8});  // max players
    (*properties)[Value(std::uint8_t{254})] = Value(true);             // visible
    (*properties)[Value(std::uint8_t{253})] = Value(true);             // open
    (*properties)[Value(std::uint8_t{250})] = Value(std::vector<std::string>{"map", "mode"});
    (*properties)[Value("map")] = Value("harbour");
    (*properties)[Value("mode")] = Value(3);
    (*properties)[Value("skill")] = Value(1450);
    (*properties)[Value("ranked")] = Value(false);

    OperationRequestMessage request;
    request.operation_code = operation::kJoinGame;
    request.parameters[param::kGameId] = Value("room-7f3a9c21");
    request.parameters[param::kGameProperties] = Value(properties);
    request.parameters[param::kBroadcast] = Value(true);
    request.parameters[param::kCreateIfNotExists] = Value(true);
    request.parameters[param::kEmptyRoomTTL] = Value(60000);
    request.parameters[param::kPlayerTTL] = Value(12000);
    request.parameters[param::kSuppressRoomEvents] = Value(false);
    return MessageEnvelope{std::move(request), false};
}

// The seven values hold 72 bytes of plain data: 12 and 16 for the floats, then 2, 6, 4, 24 and 8.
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
    request.operation_code = operation::kRaiseEvent;
    request.parameters[param::kCode] = Value(std::uint8_t{7});
    request.parameters[param::kData] = Value(data);
    request.parameters[param::kReceiverGroup] = Value(std::uint8_t{0});  // the others
    return MessageEnvelope{std::move(request), false};
}

// Call it after the timing loop, when iterations() is the final number. Here bytes is the size of
// one message, while allocations is the total for the run: 500 allocations over 1,000 iterations
// show as 0.5.
void set_counters(benchmark::State& state, std::size_t allocations, std::size_t bytes) {
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations) /
                                                  static_cast<double>(state.iterations()));
}

}  // namespace tarko::ser::bench
