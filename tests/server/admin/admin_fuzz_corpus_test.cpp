#include <gtest/gtest.h>

#include "fuzz/server/admin_driver.hpp"
#include "tests/corpus_replay.hpp"

namespace server {
namespace {

// Every request the admin API fuzzer keeps (seeds and past findings) gets
// one whole response, and none reads data without the token when one is set.
TEST(AdminApiFuzzCorpus, RequestsReplayCleanly) {
    EXPECT_GT(tarko::testing::replay_corpus(
                  TARKO_ADMIN_CORPUS_DIR,
                  [](std::span<const std::uint8_t> bytes) { fuzzing::run_admin_request(bytes); }),
              0U);
}

}  // namespace
}  // namespace server
