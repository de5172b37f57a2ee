// Writes the IPC channel fuzzer's seed streams into the folder named on the
// command line: the records a child really sends, framed as on the channel,
// plus a stream whose first frame claims more than the channel accepts.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "runtime/ipc_channel.hpp"
#include "server/world/game.hpp"
#include "server/world/persistent_store.hpp"
#include "tests/server/world/world_harness.hpp"

namespace {

using tarko::ser::Bytes;
using tarko::ser::EventMessage;
using tarko::ser::Hashtable;
using tarko::ser::HashtablePtr;
using tarko::ser::MessageEnvelope;
using tarko::ser::Value;

// Builds an update or a removal with the same identifying parameters. `players` matters only for
// an update, since a removal carries no property table.
EventMessage game_record(std::uint8_t kind, const std::string& game_id, std::uint8_t players) {
    EventMessage event;
    event.code = kind;
    event.parameters[255] = Value(game_id);
    event.parameters[230] = Value(std::string("127.0.0.1:5056"));
    event.parameters[213] = Value(std::string("lobby"));
    event.parameters[212] = Value(std::uint8_t{0});
    event.parameters[224] = Value(std::string("demo"));
    event.parameters[220] = Value(std::string("1.0"));
    if (kind == server::kGameUpdateKind) {
        auto table = std::make_shared<Hashtable>();
        (*table)[Value(std::uint8_t{252})] = Value(players);
        (*table)[Value(std::uint8_t{253})] = Value(true);
        (*table)[Value(std::uint8_t{255})] = Value(std::uint8_t{4});
        (*table)[Value(std::string("map"))] = Value(std::string("harbour"));
        event.parameters[248] = Value(HashtablePtr(table));
    }
    return event;
}

// Appends to `out`, so repeated calls build one continuous stream of frames.
void frame(Bytes& out, const EventMessage& event) {
    server::IpcChannel::append_frame(out, MessageEnvelope{event});
}

void write_seed(const std::filesystem::path& dir, const std::string& name, std::uint8_t chunking,
                const Bytes& stream) {
    std::ofstream out(dir / name, std::ios::binary);
    // The driver reads this byte first and cuts the rest into chunks of 1 + byte * 7: 40 gives 281
    // bytes per write, 0 gives single bytes.
    out.put(static_cast<char>(chunking));
    out.write(reinterpret_cast<const char*>(stream.data()),
              static_cast<std::streamsize>(stream.size()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <corpus folder>\n";
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::filesystem::create_directories(dir);

    // The order tells a story: "room" appears, changes its player count, a second game joins, and
    // the removal then names a game that was announced before.
    Bytes games;
    frame(games, game_record(server::kGameUpdateKind, "room", 1));
    frame(games, game_record(server::kGameUpdateKind, "room", 3));
    frame(games, game_record(server::kGameUpdateKind, "other", 2));
    frame(games, game_record(server::kGameRemovedKind, "room", 0));
    write_seed(dir, "game_records", 40, games);
    // The same records sent one byte at a time, so that every frame arrives split at every
    // position.
    write_seed(dir, "game_records_bytewise", 0, games);

    // Needed for the application object the record refers to; it must stay alive while the record
    // is framed.
    server::testing::WorldHarness world(server::testing::quiet_config());
    server::PeerPersistent record;
    record.app = world.app("demo");
    record.user_id = "alice";
    record.token = server::make_token();
    Bytes transfer;
    frame(transfer, server::persistent_transfer_message(record));
    write_seed(dir, "persistent_transfer", 12, transfer);

    // Written by hand because the claimed length does not match the bytes that follow. With chunk
    // byte 3 the writes are 22 bytes, so the first one holds these seven and the start of the
    // valid frame, which tests what the channel does with data behind a bad length.
    Bytes too_long = {0x7F, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x03};
    frame(too_long, game_record(server::kGameUpdateKind, "after", 1));
    write_seed(dir, "over_long_frame", 3, too_long);
    return 0;
}
