// Batches: references to earlier results, fan-out over arrays and its
// limits, one entry per executed step, and the first failure ending it.

#include "server/admin/admin_batch.hpp"

#include <gtest/gtest.h>

#include "http/json_text.hpp"
#include "tests/server/admin/admin_api_fixture.hpp"

namespace server::testing {
namespace {

using json = nlohmann::json;

// Sends lists of paths to handle_batch and checks what comes back, mostly as exact compact JSON
// text. steps_of turns the paths into the request object, and BatchCase pairs such a list with the
// answer it must give. Two kinds of failure are kept apart: a step that fails is an entry with
// status 500 inside a successful answer, while a batch that cannot be run at all gives no answer.
// Each test works on a fixture world of its own, so no state passes between them.
struct BatchCase {
    const char* name;
    std::vector<std::string> paths;
    // The compact response array.
    std::string expected;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// BatchCase; without it a failing case would be shown as raw bytes.
void PrintTo(const BatchCase& c, std::ostream* os) {
    *os << c.name;
}

class AdminBatchTest : public ::testing::TestWithParam<BatchCase> {
protected:
    AdminApiFixture world;
};

// The position of a path in the list is the number that later paths use to refer to its result, as
// in `{$steps/0/...}`.
json steps_of(const std::vector<std::string>& paths) {
    // Starts as an explicit array because a default json value is null, and an empty list of paths
    // would then send null instead of [].
    json steps = json::array();
    for (const auto& path : paths)
        steps.push_back({{"path", path}});
    return {{"steps", steps}};
}

// Answers are compared as text, so the members stand in the sorted order in which nlohmann::json
// writes them. The space in the id is why a path naming this application directly has to write
// %20.
const std::string kMyApp = R"({"id":"my app","lobbies_count":0,"version":"1.0"})";
const std::string kOther = R"({"id":"other","lobbies_count":0,"version":"2.0"})";
// The order matters: element 0 is the demo application, which is what `{$steps/0/0/id}` picks. The
// two strings above must be defined first, since the constants of one file are initialized from
// top to bottom.
const std::string kApps = "[" + kDemo + "," + kMyApp + "," + kOther + "]";
const std::string kLobbies = R"([{"games_count":0,"name":"0","peer_count":0,"type":0},)"
                             R"({"games_count":1,"name":"L0","peer_count":2,"type":0}])";

TEST_P(AdminBatchTest, Answers) {
    const auto& c = GetParam();
    const auto answer = handle_batch(world.admin.source, steps_of(c.paths));
    // Stops here on failure, since the next line dereferences the answer; the error text says why
    // there is none.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(json_text(*answer), c.expected);
}

// `{$steps/0/0/id}` reads step 0's body, element 0, member id, so the second path becomes
// /apps/demo/lobbies. With `*` in place of the index, the path is run once per element: three
// applications give three answers in one array, equal to the list itself. An empty list gives no
// paths, hence the body [] with status 200. Case names become part of the test names, so they must
// be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Batches, AdminBatchTest,
    ::testing::Values(
        BatchCase{"reference_into_an_earlier_result",
                  {"/apps", "/apps/{$steps/0/0/id}/lobbies"},
                  R"([{"body":)" + kApps + R"(,"status":200,"step":0},{"body":)" + kLobbies +
                      R"(,"status":200,"step":1}])"},
        BatchCase{"fan_out_appends_each_answer",
                  {"/apps", "/apps/{$steps/0/*/id}"},
                  R"([{"body":)" + kApps + R"(,"status":200,"step":0},{"body":)" + kApps +
                      R"(,"status":200,"step":1}])"},
        BatchCase{"non_string_reference_is_its_json_text",
                  {"/apps/demo", "/apps/{$steps/0/lobbies_count}"},
                  R"([{"body":)" + kDemo +
                      R"(,"status":200,"step":0},{"body":{"error":"App not found"},)"
                      R"("status":500,"step":1}])"},
        BatchCase{"first_failure_ends_the_batch",
                  {"/apps/nope", "/apps"},
                  R"([{"body":{"error":"App not found"},"status":500,"step":0}])"},
        BatchCase{"not_found_text_is_kept_in_a_step",
                  {"/stats/busy_time/median/1000"},
                  R"([{"body":{"error":"Unknown metric type. Available: min, avg, max"},)"
                  R"("status":500,"step":0}])"},
        BatchCase{
            "wildcard_base_not_an_array",
            {"/apps/demo", "/apps/{$steps/0/*/id}"},
            R"([{"body":)" + kDemo +
                R"(,"status":200,"step":0},{"body":{"error":"Wildcard base must be an array"},)"
                R"("status":500,"step":1}])"},
        BatchCase{"fan_out_over_nothing_is_an_empty_array",
                  {"/apps/my%20app/lobbies", "/apps/{$steps/0/*/name}"},
                  R"([{"body":[],"status":200,"step":0},{"body":[],"status":200,"step":1}])"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The array of answers appears only when a wildcard yields several paths or none; a single match
// gives a plain object, so callers cannot rely on an array.
TEST(AdminBatch, FanOutOfOneElementAnswersThatElementItself) {
    AdminApiFixture world;
    const auto answer =
        handle_batch(world.admin.source,
                     steps_of({"/apps/demo/lobbies/L0/games", "/apps/demo/games/{$steps/0/*/id}"}));
    ASSERT_TRUE(answer);
    // Checked before indexing, because operator[] on a const json array does not check its bounds.
    ASSERT_EQ(answer->size(), 2u);
    EXPECT_EQ((*answer)[1]["body"]["id"], "G1") << "one concrete path: the answer itself";
}

TEST(AdminBatch, FanOutBeyondFiftyPathsFailsTheStep) {
    AdminApiFixture world;
    // Three applications, so each fan-out triples the paths; every path
    // reads the busy time's average over 200, 0 or 0 milliseconds.
    const std::string ref = "{$steps/0/*/lobbies_count}";
    // Three references over three applications make 3 * 3 * 3 = 27 paths, which is within the
    // limit of 50.
    const auto within = handle_batch(
        world.admin.source, steps_of({"/apps", "/stats/busy_time/avg/" + ref + ref + ref}));
    ASSERT_TRUE(within);
    EXPECT_EQ((*within)[1]["status"], 200);
    EXPECT_EQ((*within)[1]["body"], json(std::vector<int>(27, 20)));

    // A fourth reference makes 81 paths. The batch itself still answers; only this step reports
    // the limit.
    const auto beyond = handle_batch(
        world.admin.source, steps_of({"/apps", "/stats/busy_time/avg/" + ref + ref + ref + ref}));
    ASSERT_TRUE(beyond);
    EXPECT_EQ((*beyond)[1]["status"], 500);
    EXPECT_EQ((*beyond)[1]["body"]["error"], "Batch fan-out limit exceeded (max 50)");
}

TEST(AdminBatch, StepErrorsFromTheJsonLibraryCarryItsMessage) {
    AdminApiFixture world;
    const struct {
        json step;
        const char* contains;
    } rows[] = {
        {json{{"method", "GET"}}, "key 'path' not found"},
        {json{{"path", 5}}, "type must be string"},
        {json{{"path", "/apps/{$steps/9/id}"}}, "out_of_range"},
        {json{{"path", "/apps/{$stepsid}"}}, "JSON pointer must be empty or begin with '/'"},
    };
    // Only part of the message is compared, because the library puts its own prefix around it. The
    // last row shows that whatever follows `$steps` is taken as a JSON pointer, so `id` without a
    // slash is a syntax error rather than a missing member.
    for (const auto& row : rows) {
        const auto answer = handle_batch(world.admin.source, {{"steps", json::array({row.step})}});
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->size(), 1u);
        EXPECT_EQ((*answer)[0]["status"], 500);
        EXPECT_NE((*answer)[0]["body"]["error"].get<std::string>().find(row.contains),
                  std::string::npos)
            << (*answer)[0]["body"]["error"];
    }
}

TEST(AdminBatch, WholeBatchFailures) {
    AdminApiFixture world;
    // Holds 26 steps, one more than is accepted; dropping one below gives 25, the largest batch
    // that still runs.
    json too_many = json::array();
    for (int i = 0; i < 26; ++i)
        too_many.push_back({{"path", "/apps"}});
    EXPECT_FALSE(handle_batch(world.admin.source, json::array()));
    EXPECT_FALSE(handle_batch(world.admin.source, {{"steps", "x"}}));
    EXPECT_FALSE(handle_batch(world.admin.source, {{"steps", too_many}}));
    too_many.erase(too_many.begin());
    EXPECT_TRUE(handle_batch(world.admin.source, {{"steps", too_many}}));
}

}  // namespace
}  // namespace server::testing
