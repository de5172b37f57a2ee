// Replays the committed fuzz corpus (seeds and former crashers) through the
// message decoder: every file must decode or fail cleanly, and whatever
// decodes must encode again.

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "ser/gp_binary_v18.hpp"

namespace tarko::ser {
namespace {

TEST(FuzzCorpus, EveryFileDecodesOrFailsCleanly) {
    const std::filesystem::path corpus = TARKO_SER_CORPUS_DIR;
    ASSERT_TRUE(std::filesystem::is_directory(corpus)) << corpus;
    const GpBinaryV18 protocol;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ++files;
        if (input.empty()) {
            continue;
        }
        // The first byte is the harness's mode; the plain protocol sees the
        // packet as it stands, encrypted or not.
        auto decoded = protocol.decode_message(std::span<const std::uint8_t>(input).subspan(1));
        if (decoded) {
            EXPECT_TRUE(protocol.encode_message(*decoded)) << entry.path().filename();
        } else {
            EXPECT_FALSE(decoded.error().message.empty()) << entry.path().filename();
        }
    }
    EXPECT_GT(files, 0);
}

}  // namespace
}  // namespace tarko::ser
