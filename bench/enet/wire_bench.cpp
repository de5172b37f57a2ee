// Parse and build of typical datagrams.

#include <benchmark/benchmark.h>

#include <vector>

#include "enet/datagram.hpp"

namespace tarko::enet {
namespace {

// Times encoding and decoding separately on three command sets, picked by the benchmark argument.
// typical() assembles the chosen set, using data_command() for commands that carry a payload. The
// parse benchmark encodes its datagram once before timing and then decodes it repeatedly; the
// build benchmark encodes in every iteration.
EnetCommand data_command(EnetCommandType type, std::size_t payload, std::uint32_t seq) {
    EnetCommand c;
    c.header.type = to_wire(type);
    c.header.channel = 0;
    c.header.flags = 0x01;
    c.header.reliable_seq = seq;
    c.payload = PayloadBuffer(std::vector<std::uint8_t>(payload, 0x5A));
    return c;
}

std::vector<EnetCommand> typical(int which) {
    std::vector<EnetCommand> commands;
    if (which == 0) {
        commands.push_back(data_command(EnetCommandType::SendReliable, 64, 1));
    } else if (which == 1) {
        for (std::uint32_t i = 0; i < 3; ++i) {
            EnetCommand ack;
            ack.header.type = to_wire(EnetCommandType::Ack);
            ack.header.ack_reliable_seq = i + 1;
            ack.header.ack_sent_time = 1000 + i;
            commands.push_back(std::move(ack));
        }
    } else {
        // The first of three fragments, as its own sequence number equals the start number. A
        // total of 3000 bytes splits into 1152 + 1152 + 696.
        auto fragment = data_command(EnetCommandType::SendFragment, 1152, 5);
        fragment.header.fragment_start_seq = 5;
        fragment.header.fragment_count = 3;
        fragment.header.total_length = 3000;
        commands.push_back(std::move(fragment));
    }
    return commands;
}

// Indexed by the same argument as typical(), so the order must match its cases.
const char* const kNames[] = {"reliable_64", "three_acks", "full_fragment"};

void BM_ParseDatagram(benchmark::State& state) {
    const auto commands = typical(static_cast<int>(state.range(0)));
    DatagramBuffer bytes{};
    EnetDatagramHeader header;
    header.challenge = 0x12345678;
    const auto size = build_datagram(header, commands, bytes);
    // Kept outside the loop so that every pass parses into the same object.
    ParsedDatagram parsed;
    for (auto _ : state) {
        parse_datagram({bytes.data(), size}, parsed);
        benchmark::DoNotOptimize(parsed.commands.data());
    }
    state.SetLabel(kNames[state.range(0)]);
    // The size is that of the whole encoded datagram, headers included, so acknowledgements
    // without payload also show a byte rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_ParseDatagram)->DenseRange(0, 2);

void BM_BuildDatagram(benchmark::State& state) {
    const auto commands = typical(static_cast<int>(state.range(0)));
    DatagramBuffer bytes{};
    EnetDatagramHeader header;
    header.challenge = 0x12345678;
    // Declared outside the loop because the byte rate needs it afterwards; the input never
    // changes, so the last size stands for all.
    std::size_t size = 0;
    for (auto _ : state) {
        size = build_datagram(header, commands, bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetLabel(kNames[state.range(0)]);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
// The range includes both ends, giving arguments 0, 1 and 2.
BENCHMARK(BM_BuildDatagram)->DenseRange(0, 2);

}  // namespace
}  // namespace tarko::enet

BENCHMARK_MAIN();
