#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <spdlog/spdlog.h>

#include "fuzz/server/admin_driver.hpp"

namespace server {
namespace {

// Every request the admin API fuzzer keeps (seeds and past findings) gets
// one whole response, and none reads data without the token when one is set.
TEST(AdminApiFuzzCorpus, RequestsReplayCleanly) {
    const std::filesystem::path dir = TARKO_ADMIN_CORPUS_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
    const auto level = spdlog::get_level();
    spdlog::set_level(spdlog::level::off);
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        fuzzing::run_admin_request(bytes);
        ++replayed;
    }
    spdlog::set_level(level);
    EXPECT_GT(replayed, 0U);
}

}  // namespace
}  // namespace server
