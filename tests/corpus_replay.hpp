#pragma once
// Runs one fuzzer's driver over every input its corpus folder keeps (seeds
// and past findings), with logging off. Returns how many ran.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

namespace tarko::testing {

inline std::size_t replay_corpus(const std::filesystem::path& dir,
                                 const std::function<void(std::span<const std::uint8_t>)>& run) {
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    if (!std::filesystem::is_directory(dir))
        return 0;
    const auto level = spdlog::get_level();
    spdlog::set_level(spdlog::level::off);
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().filename().string());
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                              std::istreambuf_iterator<char>());
        run(bytes);
        ++replayed;
    }
    spdlog::set_level(level);
    return replayed;
}

}  // namespace tarko::testing
