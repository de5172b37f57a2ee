#include <gtest/gtest.h>

#include "fuzz/server/auth_driver.hpp"
#include "tests/corpus_replay.hpp"

namespace server {
namespace {

// The inputs the two authentication fuzzers keep run clean here too, plain
// and under the sanitizers.
TEST(AuthFuzzCorpus, TokensAndBackendAnswersReplayCleanly) {
    EXPECT_GT(tarko::testing::replay_corpus(TARKO_JWT_CORPUS_DIR, fuzzing::check_token), 0U);
    EXPECT_GT(tarko::testing::replay_corpus(TARKO_BACKEND_ANSWER_CORPUS_DIR,
                                            fuzzing::read_backend_answer),
              0U);
}

}  // namespace
}  // namespace server
