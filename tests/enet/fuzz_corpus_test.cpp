#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/enet/server_driver.hpp"

namespace tarko::enet {
namespace {

// Every input the fuzzer keeps (seeds and past crashers) runs clean, and the
// seeds get past the handshake: the fuzzer starts from connected peers.
TEST(FuzzCorpus, ServerScriptsReplayCleanly) {
    const std::filesystem::path dir = TARKO_ENET_CORPUS_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        const auto completed = fuzzing::run_server_script(bytes);
        if (entry.path().filename() == "handshake_and_data") {
            EXPECT_GE(completed, 1U);
        }
        if (entry.path().filename() == "many_clients_limits") {
            EXPECT_GE(completed, 2U);
        }
        ++replayed;
    }
    EXPECT_GT(replayed, 0U);
}

}  // namespace
}  // namespace tarko::enet
