// Cost of turning a request's parameters into a typed record. Raise event runs
// for every relayed game event, so it is the figure that matters most.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ser/value.hpp"
#include "server/protocol/operation_schemas.hpp"
#include "server/protocol/parameter_names.hpp"
#include "server/protocol/wire_codes.hpp"

namespace {

using tarko::ser::OperationRequestMessage;
using tarko::ser::Value;

OperationRequestMessage typical_raise_event() {
    OperationRequestMessage request;
    request.operation_code = server::operation::kRaiseEvent;
    auto data = tarko::ser::make_hashtable();
    (*data)[Value(std::uint8_t{0})] = Value(std::vector<float>{1.0f, 2.0f, 3.0f});
    request.parameters[server::param::kCode] = Value(std::uint8_t{12});
    request.parameters[server::param::kData] = Value(data);
    request.parameters[server::param::kReceiverGroup] = Value(std::uint8_t{1});
    request.parameters[server::param::kCache] = Value(std::uint8_t{4});
    return request;
}

void BM_DecodeRaiseEvent(benchmark::State& state) {
    const auto request = typical_raise_event();
    for (auto _ : state) {
        auto decoded = server::decode_raise_event(request);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeRaiseEvent);

void BM_DecodeEnterGameAllFields(benchmark::State& state) {
    OperationRequestMessage request;
    request.operation_code = server::operation::kJoinGame;
    auto& parameters = request.parameters;
    parameters[server::param::kGameId] = Value("room-1");
    parameters[server::param::kBroadcast] = Value(true);
    parameters[server::param::kCreateIfNotExists] = Value(std::uint8_t{1});
    parameters[server::param::kPlugins] = Value(std::vector<std::string>{});
    parameters[server::param::kGameProperties] = Value(tarko::ser::make_hashtable());
    parameters[server::param::kActorProperties] = Value(tarko::ser::make_hashtable());
    parameters[server::param::kPlayerTTL] = Value(0);
    parameters[server::param::kEmptyRoomTTL] = Value(60000);
    parameters[server::param::kGameFlags] = Value(0);
    parameters[server::param::kCheckUserOnJoin] = Value(false);
    parameters[server::param::kSuppressRoomEvents] = Value(false);
    parameters[server::param::kRemove] = Value(true);
    for (auto _ : state) {
        auto decoded = server::decode_enter_game(request);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeEnterGameAllFields);

// The refusal path formats its text; it only runs for faulty clients.
void BM_DecodeRaiseEventRefused(benchmark::State& state) {
    auto request = typical_raise_event();
    request.parameters[server::param::kCache] = Value(std::uint8_t{8});
    for (auto _ : state) {
        auto decoded = server::decode_raise_event(request);
        benchmark::DoNotOptimize(decoded);
    }
}
BENCHMARK(BM_DecodeRaiseEventRefused);

}  // namespace

BENCHMARK_MAIN();
