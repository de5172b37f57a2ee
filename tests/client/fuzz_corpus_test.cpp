#include <gtest/gtest.h>

#include "fuzz/client/answers_driver.hpp"
#include "tests/corpus_replay.hpp"

namespace tarko::client {
namespace {

// Every input the fuzzer keeps (seeds and past findings) runs clean.
TEST(FuzzCorpus, ServerMessagesReadCleanly) {
    EXPECT_GT(testing::replay_corpus(TARKO_CLIENT_CORPUS_DIR, fuzzing::read_server_message), 0U);
}

}  // namespace
}  // namespace tarko::client
