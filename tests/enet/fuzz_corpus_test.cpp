/*
 * Feeds each file of the corpus directory, as raw bytes, to the fuzzer's server driver; no result
 * is compared, so a failure shows as a crash or as a check inside the driver.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/enet/server_driver.hpp"

namespace tarko::enet {
namespace {

// Every input the fuzzer keeps (seeds and past crashers) runs clean.
TEST(FuzzCorpus, ServerScriptsReplayCleanly) {
    const std::filesystem::path dir = TARKO_ENET_CORPUS_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        fuzzing::run_server_script(bytes);
        ++replayed;
    }
    // An empty directory would otherwise pass without replaying anything.
    EXPECT_GT(replayed, 0U);
}

}  // namespace
}  // namespace tarko::enet
