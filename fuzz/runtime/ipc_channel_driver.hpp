#pragma once
// Feeds an arbitrary byte stream to the parent's end of an IPC channel, the
// way a broken or hostile child would write it, in chunks whose sizes the
// input chooses, and applies every record that decodes the way the server
// manager does (game update, game removed, persistent-client transfer) to a
// world without servers. Shared by the fuzzer and the test that replays its
// corpus.
//
// Input: byte 0 picks the chunk size (1 + byte * 7), the rest is the stream.
// What must hold besides memory safety: receive never throws before the
// writer closes, and after the close it hands out what was whole, then
// reports the reset with its text.

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <span>

#include "runtime/ipc_channel.hpp"
#include "server/world/game.hpp"
#include "server/world/game_mirror.hpp"
#include "server/world/persistent_store.hpp"
#include "tests/server/world/world_harness.hpp"

namespace server::fuzzing {

inline constexpr Origin kFuzzedChildOrigin = 5;

inline void apply_ipc_record(ServerContext& context, const tarko::ser::MessageEnvelope& message) {
    const auto* event = std::get_if<tarko::ser::EventMessage>(&message.message);
    if (event == nullptr)
        return;
    try {
        switch (event->code) {
            case kGameUpdateKind:
                apply_game_update(context, *event, kFuzzedChildOrigin);
                break;
            case kGameRemovedKind:
                apply_game_removed(context, *event);
                break;
            case kPersistentTransferKind:
                receive_persistent_transfer(context, *event, kFuzzedChildOrigin);
                break;
            default:
                break;
        }
    } catch (const std::exception&) {
        // The manager logs these and keeps serving; so do we.
    }
}

// Takes everything whole from `channel`; false once it reported an error.
inline bool drain_ipc_channel(IpcChannel& channel, ServerContext& context, bool closed) {
    for (;;) {
        IpcReceived received;
        try {
            received = channel.receive();
        } catch (const IpcError& e) {
            if (!closed || std::strcmp(e.what(), kIpcConnectionReset) != 0)
                std::abort();
            return false;
        }
        if (received.empty())
            return true;
        if (received.message)
            apply_ipc_record(context, *received.message);
    }
}

inline void run_ipc_stream(std::span<const std::uint8_t> input) {
    if (input.empty())
        return;
    const std::size_t chunk = 1 + std::size_t{input[0]} * 7;
    input = input.subspan(1);

    testing::WorldHarness world(testing::quiet_config());
    auto channel = IpcChannel::create_pair();
    if (!channel)
        std::abort();
    const int writer = channel->partner_descriptor();
    while (!input.empty()) {
        const std::size_t n = std::min(chunk, input.size());
        // Our harness inputs stay well under the socket's buffer, so a write
        // takes everything or the stream is broken.
        if (::send(writer, input.data(), n, MSG_NOSIGNAL) != static_cast<ssize_t>(n))
            std::abort();
        input = input.subspan(n);
        drain_ipc_channel(*channel, world.manager, false);
    }
    channel->close_partner();
    if (drain_ipc_channel(*channel, world.manager, true))
        std::abort();   // the writer is gone: the reset must be reported
    world.pass(31000);  // stored client records expire
}

}  // namespace server::fuzzing
