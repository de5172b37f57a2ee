// Replays the filter fuzzer's saved inputs: each one is answered with ids of
// the lobby within the cap, or refused with an error text.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "storage/sql_lobby_database.hpp"
#include "tests/storage/sql_lobby_fakes.hpp"

namespace server {
namespace {

using tarko::ser::Value;

TEST(SqlLobbyFuzzCorpus, EveryFilterIsAnsweredOrRefused) {
    testing::FakeApp app;
    testing::FakeLobby lobby(app);
    lobby.add("alpha").set("C0", Value("gold")).set("C1", std::int32_t{7});
    // With 3000 characters this value makes pattern filters do real work, which short names would
    // not.
    lobby.add("delta").set("C1", Value(std::string(3000, 'a')));
    SqlLobbyDatabase database(lobby);

    // TARKO_SOURCE_DIR is a macro holding a string literal, which the compiler joins to the rest
    // of the path.
    const std::filesystem::path corpus = TARKO_SOURCE_DIR "/fuzz/storage/corpus/fuzz_sql_filter";
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        // Names the input file in a failure message, as the filter itself may be unprintable.
        SCOPED_TRACE(entry.path().string());
        // Binary mode hands the bytes over unchanged, line ends included.
        std::ifstream file(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        const auto result = database.sql_query(bytes.str());
        if (result) {
            EXPECT_LE(result->size(), SqlLobbyDatabase::kMaxIdsPerPiece);
            for (const std::string& id : *result)
                EXPECT_TRUE(id == "alpha" || id == "delta") << id;
        } else {
            EXPECT_FALSE(result.error().message.empty());
        }
        ++replayed;
    }
    // An empty corpus directory would otherwise let the test pass without running a single filter.
    EXPECT_GT(replayed, 0u);
}

}  // namespace
}  // namespace server
