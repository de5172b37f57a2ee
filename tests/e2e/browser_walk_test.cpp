// The monitor pages in a real browser: a server with two players in a game
// of at most 8 whose id and properties hold markup, one in a game without a
// limit, and Debian's Chromium driven through
// the pages by tests/browser/walk.mjs (playwright-core, installed by
// scripts/install-deps). The players keep their connections serviced while
// the browser walks. Screenshots land in the build folder.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "game_room.hpp"
#include "http_client.hpp"

extern char** environ;

namespace tarko::e2e {
namespace {

using ser::Value;

const std::string kGameId = "<script>alert('game')</script>\"room";
const std::string kTitle = "<script>alert(\"prop\")</script>'";
const std::string kOpenGameId = "open-room";

TEST(BrowserWalk, MonitorPagesWorkOfflineAndShowClientTextsAsText) {
    const std::filesystem::path script = TARKO_BROWSER_DIR "/walk.mjs";
    ASSERT_TRUE(std::filesystem::exists(TARKO_BROWSER_DIR "/node_modules/playwright-core"))
        << "run scripts/install-deps: it installs the browser test's npm packages";

    const std::uint16_t http_port = free_tcp_port();
    GameServerUnderTest server(true, admin_http_config(http_port));
    ASSERT_TRUE(server.started());
    ser::ParameterMap extra;
    extra[param::kGameProperties] =
        table({{Value("title"), Value(kTitle)},
               {Value("map"), Value("harbour")},
               {Value(game_keys::kMaxPlayers), Value(std::uint8_t{8})}});
    auto alice = server.enter(kGameId, extra, 8, "alice");
    ASSERT_NE(alice, nullptr);
    auto bob = server.enter(kGameId, {}, 8, "bob");
    ASSERT_NE(bob, nullptr);
    auto carol = server.enter(kOpenGameId, {}, 8, "carol");
    ASSERT_NE(carol, nullptr);

    const std::string url = fmt::format("http://127.0.0.1:{}", http_port);
    std::vector<std::string> args{"node",  script.string(), url,        TARKO_SCREENSHOT_DIR,
                                  kGameId, kTitle,          kOpenGameId};
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawnp(&pid, "node", nullptr, nullptr, argv.data(), environ), 0);

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the browser walk did not finish within two minutes";
        }
        alice->service();
        bob->service();
        carol->service();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "see the walk's output above";
    for (const char* page :
         {"home", "metrics", "application", "lobbies", "games", "game", "actor", "stats"})
        EXPECT_TRUE(std::filesystem::exists(fmt::format("{}/{}.png", TARKO_SCREENSHOT_DIR, page)))
            << page;
}

}  // namespace
}  // namespace tarko::e2e
