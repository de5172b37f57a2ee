// The operator's settings command: every setting of an application and a
// provider makes the round trip through the database the server reads; a
// secret goes in through a file or standard input and never comes out; rows
// the server could not use, and databases it could not use, are refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/settings_command.hpp"
#include "storage/settings_manager.hpp"
#include "../storage/temp_dir.hpp"

namespace server {
namespace {

const std::string kSecret = "settings-test-hmac-key-0123456789abcdef";

struct CommandRun {
    int status = -1;
    std::string out;
    std::string err;
};

CommandRun settings(const std::string& db, std::vector<std::string> args, const std::string& input = {}) {
    args.insert(args.begin(), {"--db", db});
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    CommandRun run;
    run.status = run_settings_command(args, in, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
}

TEST(SettingsCommand, EverySettingMakesTheRoundTrip) {
    testing_support::TempDir dir;
    const std::string db = dir.path() + "/settings.db";
    std::ofstream(dir.path() + "/secret.txt") << kSecret << "\n";

    ASSERT_EQ(settings(db, {"set-app", "demo"}).status, 0);
    const CommandRun set = settings(db, {"set-app", "demo", "--auth-mode", "2", "--uid-mode", "1",
                                  "--uid-prefix", "guest-", "--max-peers", "4000000000",
                                  "--max-peers-per-game", "16", "--max-game-count", "9",
                                  "--find-friends", "off", "--change-master", "off"});
    ASSERT_EQ(set.status, 0) << set.err;
    const CommandRun provider = settings(db, {"set-provider", "demo", "7", "--url", "jwt:HS256?aud=g",
                                       "--secret-file", dir.path() + "/secret.txt",
                                       "--allowed", "off"});
    ASSERT_EQ(provider.status, 0) << provider.err;
    const CommandRun from_stdin = settings(
        db, {"set-provider", "demo", "8", "--url", "https://auth.example.org/check", "--secret-file", "-"},
        kSecret + "\n");
    ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
    // Changing one setting keeps the others, and the secret.
    ASSERT_EQ(settings(db, {"set-provider", "demo", "7", "--allowed", "on"}).status, 0);

    SettingsManager read(db);
    AppSettings expected;
    expected.appid = "demo";
    expected.auth_mode = 2;
    expected.custom_anonymous_uid_mode = 1;
    expected.anonymous_uid_prefix = "guest-";
    expected.max_peers = 4000000000U;
    expected.max_peers_per_game = 16;
    expected.max_game_count = 9;
    expected.allow_find_friends = false;
    expected.allow_change_master = false;
    EXPECT_EQ(read.get_app_settings("demo"), expected);
    EXPECT_EQ(read.get_auth_provider("demo", 7),
              (AuthProvider{"demo", 7, true, kSecret, "jwt:HS256?aud=g"}));
    EXPECT_EQ(read.get_auth_provider("demo", 8),
              (AuthProvider{"demo", 8, true, kSecret, "https://auth.example.org/check"}));

    const CommandRun listed = settings(db, {"list"});
    ASSERT_EQ(listed.status, 0);
    EXPECT_NE(listed.out.find("\"demo\" auth-mode=2 uid-mode=1 uid-prefix=\"guest-\" "
                              "max-peers=4000000000 max-peers-per-game=16 max-game-count=9 "
                              "find-friends=off change-master=off"),
              std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("\"demo\" type=7 allowed=on url=\"jwt:HS256?aud=g\" secret=set"),
              std::string::npos)
        << listed.out;
    for (const CommandRun& run : {set, provider, from_stdin, listed}) {
        EXPECT_EQ(run.out.find(kSecret.substr(0, 12)), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(kSecret.substr(0, 12)), std::string::npos) << run.err;
    }

    ASSERT_EQ(settings(db, {"remove-provider", "demo", "8"}).status, 0);
    EXPECT_FALSE(read.get_auth_provider("demo", 8));
    ASSERT_EQ(settings(db, {"remove-app", "demo"}).status, 0);
    EXPECT_FALSE(read.get_app_settings("demo"));
    EXPECT_FALSE(read.get_auth_provider("demo", 7));
}

TEST(SettingsCommand, RefusesWhatTheServerCouldNotUse) {
    testing_support::TempDir dir;
    const std::string db = dir.path() + "/settings.db";
    ASSERT_EQ(settings(db, {"set-app", "demo"}).status, 0);
    std::ofstream(dir.path() + "/short.txt") << "short\n";
    const struct {
        const char* name;
        std::vector<std::string> args;
        int status;
        const char* said;
    } rows[] = {
        {"a secret on the command line", {"set-provider", "demo", "1", "--url", "jwt:HS256",
                                          "--secret", kSecret},
         2, "process list"},
        {"an HMAC key too short for HS256",
         {"set-provider", "demo", "1", "--url", "jwt:HS256", "--secret-file", dir.path() + "/short.txt"},
         1, "no key fit for HS256"},
        {"plain http to another host",
         {"set-provider", "demo", "1", "--url", "http://auth.example.org/", "--secret-file",
          dir.path() + "/short.txt"},
         1, "loopback"},
        {"a provider without a secret", {"set-provider", "demo", "1", "--url", "jwt:HS256"}, 1,
         "no secret"},
        {"a provider of an unknown application",
         {"set-provider", "other", "1", "--url", "jwt:HS256"}, 1, "set-app"},
        {"an auth mode out of range", {"set-app", "demo", "--auth-mode", "3"}, 2, "0 to 2"},
        {"type 0 is anonymous, no provider", {"remove-provider", "demo", "0"}, 2, "1 to 255"},
        {"an unknown command", {"drop"}, 2, "unknown command"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const CommandRun run = settings(db, row.args);
        EXPECT_EQ(run.status, row.status);
        EXPECT_NE(run.err.find(row.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(kSecret), std::string::npos);
    }
    SettingsManager read(db);
    EXPECT_FALSE(read.get_auth_provider("demo", 1));

    // A database without the tables, opened read-only, is refused as the
    // server refuses it at start.
    const std::string empty = dir.path() + "/empty.db";
    { std::ofstream touch(empty); }
    std::filesystem::permissions(empty, std::filesystem::perms::owner_read);
    const CommandRun refused = settings(empty + ":ro", {"list"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Cannot use the settings database"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace server
