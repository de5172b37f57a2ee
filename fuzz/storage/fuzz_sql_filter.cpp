// Client-written lobby filters against a small lobby: every input is
// answered with ids of this lobby (at most the cap) or an error text, and the
// database stays usable for the next query.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_set>

#include "storage/sql_lobby_database.hpp"
#include "tests/storage/sql_lobby_fakes.hpp"

namespace {

using server::SqlLobbyDatabase;
using server::testing::FakeApp;
using server::testing::FakeLobby;
using tarko::ser::Value;

struct Fixture {
    Fixture() : lobby(app), other(app) {
        lobby.add("alpha").set("C0", Value("gold")).set("C1", std::int32_t{7}).set("C2", true);
        lobby.add("beta")
            .set("C0", Value("Silver"))
            .set("C1", Value("9"))
            .set("C3", std::int64_t{-5'000'000'000});
        lobby.add("gamma").set("C0", std::vector<std::string>{"x"}).set("C4", std::uint8_t{200});
        lobby.add("delta").set("C1", Value(std::string(3000, 'a'))).set("C9", std::int16_t{-3});
        lobby.add("ghost").set("C0", Value("gold"));
        lobby.drop("ghost");
        other.add("omega").set("C0", Value("gold"));
        for (const char* id : {"alpha", "beta", "gamma", "delta"})
            ids.insert(id);
    }
    FakeApp app;
    FakeLobby lobby;
    FakeLobby other;
    SqlLobbyDatabase database{lobby};
    std::unordered_set<std::string> ids;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    const std::string_view filter(reinterpret_cast<const char*>(data), size);
    const auto result = fixture.database.sql_query(filter);
    if (result) {
        if (result->size() > SqlLobbyDatabase::kMaxIdsPerPiece)
            std::abort();
        for (const std::string& id : *result) {
            if (fixture.ids.count(id) == 0)
                std::abort();  // a game of another lobby, or a dead one
        }
    } else if (result.error().message.empty()) {
        std::abort();
    }
    return 0;
}
