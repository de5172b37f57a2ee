#include <gtest/gtest.h>

#include "fuzz/runtime/ipc_channel_driver.hpp"
#include "tests/corpus_replay.hpp"

namespace server {
namespace {

// Every stream the IPC channel fuzzer keeps (seeds and past findings) is
// taken apart cleanly: whole frames applied, broken ones dropped, the reset
// reported once the writer is gone.
TEST(IpcChannelFuzzCorpus, StreamsReplayCleanly) {
    EXPECT_GT(tarko::testing::replay_corpus(
                  TARKO_IPC_CHANNEL_CORPUS_DIR,
                  [](std::span<const std::uint8_t> bytes) { fuzzing::run_ipc_stream(bytes); }),
              0U);
}

}  // namespace
}  // namespace server
