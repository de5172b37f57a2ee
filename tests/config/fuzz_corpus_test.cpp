// Replays the fuzzer's saved inputs: each must be read or refused with the
// readers' own exception types, and a refused parse leaves no tree behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config_reader.hpp"
#include "config/yaml.hpp"

namespace {

TEST(FuzzCorpus, EveryInputIsReadOrRefused) {
    const std::filesystem::path corpus = TARKO_SOURCE_DIR "/fuzz/config/corpus/fuzz_yaml";
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        SCOPED_TRACE(entry.path().string());
        std::ifstream file(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        Yaml::Node root;
        try {
            Yaml::parse(bytes.str(), root);
        } catch (const Yaml::Exception&) {
            EXPECT_TRUE(root.is_none());
            ++replayed;
            continue;
        }
        try {
            configuration_from_yaml(root);
        } catch (const ConfigError&) {
        }
        ++replayed;
    }
    EXPECT_GT(replayed, 0u);
}

}  // namespace
