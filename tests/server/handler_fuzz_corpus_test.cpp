#include <gtest/gtest.h>

#include "fuzz/server/handler_driver.hpp"
#include "tests/corpus_replay.hpp"

namespace server {
namespace {

// Every script the handler fuzzer keeps (seeds and past crashers) runs
// clean: no crash, no leak, no use after free under the sanitizers.
TEST(HandlerFuzzCorpus, ScriptsReplayCleanly) {
    EXPECT_GT(tarko::testing::replay_corpus(
                  TARKO_HANDLER_CORPUS_DIR,
                  [](std::span<const std::uint8_t> bytes) { fuzzing::run_handler_script(bytes); }),
              0U);
}

}  // namespace
}  // namespace server
