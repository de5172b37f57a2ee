// Hostile start-up inputs for the real server: whatever an operator (or a
// broken deployment) puts where the configuration or the settings database
// should be, the process ends with one clear line and a non-zero status,
// never a crash or a hang, and leaves the settings database as it found it.

#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "server_process.hpp"
#include "settings_file.hpp"

namespace tarko::e2e {
namespace {

// A missing file reads as an empty string. Cases without a settings.db therefore compare empty
// with empty, and would fail if the server created one.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::string& bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before a caller changes permissions or the server starts.
    std::ofstream(path, std::ios::binary) << bytes;
}

// The same seed gives the same bytes on every run, so a failure can be repeated.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(random() & 0xFF);
    return bytes;
}

// A usable configuration, with a settings database when asked.
std::string config(bool with_database) {
    // A port that was free a moment ago keeps a bind failure from hiding the error a case is
    // about.
    const auto ports = free_udp_ports(1);
    return fmt::format(
        "NoBanner: true\n{}"
        "Servers:\n"
        "  GameServer:\n"
        "    - port: {}\n",
        with_database ? "SettingsDatabase: settings.db\n" : "", ports[0]);
}

// Holds SQLite's exclusive lock on a database for as long as it lives, as a
// backup tool or a second instance would.
class ExclusiveLock {
public:
    // ADD_FAILURE records the problem without throwing, so the object is still constructed and the
    // destructor closes the handle.
    explicit ExclusiveLock(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK ||
            sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot lock " << path;
    }
    ~ExclusiveLock() {
        // Nothing was written inside the transaction, so rolling back leaves the file's bytes as
        // they were.
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(db_);
    }
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    sqlite3* db_ = nullptr;
};

// One broken starting situation and the text it must produce. `prepare` runs in the test process
// before the server is forked.
struct HostileStart {
    const char* name;
    // Writes config.yml (and settings.db) into the server's directory.
    std::function<void(const std::string& directory)> prepare;
    // May be just a part of the line: it is searched for anywhere in it.
    std::string line;  // what the one line on standard error says
    bool lock_database = false;
    bool needs_unprivileged = false;  // permissions do not stop root
};

// Root reads any file whatever its mode, through two capabilities; a server
// started without them meets the permissions as any other user would.
constexpr const char* kSetpriv = "/usr/bin/setpriv";

bool can_run_without_permission_override() {
    return ::geteuid() != 0 || ::access(kSetpriv, X_OK) == 0;
}

struct Launch {
    std::vector<std::string> args;
    std::string executable;  // empty: the server itself
};

Launch launch_for(const HostileStart& c) {
    if (!c.needs_unprivileged || ::geteuid() != 0)
        return {};
    return {{"--bounding-set", "-dac_override,-dac_read_search", "--", TARKO_SERVER_EXE}, kSetpriv};
}

void PrintTo(const HostileStart& c, std::ostream* os) {
    *os << c.name;
}

class HostileStartTest : public ::testing::TestWithParam<HostileStart> {};

TEST_P(HostileStartTest, EndsWithOneClearLineAndLeavesTheDatabaseAlone) {
    const auto& c = GetParam();
    if (c.needs_unprivileged && !can_run_without_permission_override())
        GTEST_SKIP() << "running as root without " << kSetpriv << " to set the permissions aside";
    auto launch = launch_for(c);
    std::string database_before;
    std::string database_path;
    std::unique_ptr<ExclusiveLock> lock;
    ServerProcess server(
        std::nullopt, std::move(launch.args),
        [&](const std::string& directory) {
            c.prepare(directory);
            database_path = directory + "/settings.db";
            database_before = read_bytes(database_path);
            if (c.lock_database)
                lock = std::make_unique<ExclusiveLock>(database_path);
        },
        std::move(launch.executable));
    const auto status = server.wait_exit();
    ASSERT_TRUE(status) << "still running after " << kPatience.count() << " ms\n" << server.out();

    EXPECT_TRUE(status->exited && status->code == 1)
        << "exited " << status->exited << " code " << status->code << " signal " << status->signal
        << "\n"
        << server.err();
    // The line and nothing else on the way out.
    const auto& err = server.err();
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.back(), '\n') << err;
    const std::string line = err.substr(0, err.size() - 1);
    EXPECT_EQ(line.find('\n'), std::string::npos) << "more than one line:\n" << err;
    EXPECT_NE(line.find(c.line), std::string::npos) << line;
    EXPECT_EQ(err.find("std::terminate"), std::string::npos);

    lock.reset();
    EXPECT_EQ(read_bytes(database_path), database_before) << "the database was changed";
}

// Each case isolates one obstacle and keeps the rest usable where it can, so that the expected
// message points at that obstacle and not at a side effect.
INSTANTIATE_TEST_SUITE_P(
    Inputs, HostileStartTest,
    ::testing::Values(
        HostileStart{
            "config_is_a_directory",
            [](const std::string& d) { std::filesystem::create_directory(d + "/config.yml"); },
            "Failed to open config file: config.yml"},
        HostileStart{"config_is_a_named_pipe",
                     [](const std::string& d) { ::mkfifo((d + "/config.yml").c_str(), 0644); },
                     "Failed to open config file: config.yml"},
        HostileStart{"config_is_a_symlink_loop",
                     [](const std::string& d) {
                         // The link's target is relative and names the link itself, so opening it
                         // can never reach a file.
                         std::filesystem::create_symlink("config.yml", d + "/config.yml");
                     },
                     "Failed to open config file: config.yml"},
        HostileStart{"config_without_read_permission",
                     [](const std::string& d) {
                         // The content is valid and the mode is cleared only after writing, which
                         // leaves the permission as the sole reason to fail.
                         write_bytes(d + "/config.yml", config(false));
                         ::chmod((d + "/config.yml").c_str(), 0);
                     },
                     "Failed to open config file: config.yml", false, true},
        HostileStart{"binary_garbage",
                     [](const std::string& d) {
                         write_bytes(d + "/config.yml", pseudo_random_bytes(4096, 17));
                     },
                     ""},
        HostileStart{"ten_megabytes",
                     [](const std::string& d) {
                         std::string text;
                         text.reserve(10u << 20);
                         // Numbered keys keep every line distinct, so a complaint about duplicate
                         // keys cannot come first. The loop stops at the first size of at least
                         // 10,485,760 bytes.
                         for (int i = 0; text.size() < (10u << 20); ++i)
                             text += fmt::format("Key{}: {}\n", i, std::string(40, 'x'));
                         write_bytes(d + "/config.yml", text);
                     },
                     "Config error at root: the file has "},
        HostileStart{"deep_nesting",
                     [](const std::string& d) {
                         std::string text;
                         // Each line is indented one space more than the last, so each "a" lies
                         // inside the one before, 1200 levels deep. The file is 723,000 bytes, far
                         // smaller than in the size case above.
                         for (std::size_t depth = 0; depth < 1200; ++depth)
                             text += std::string(depth, ' ') + "a:\n";
                         write_bytes(d + "/config.yml", text);
                     },
                     "Nesting too deep."},
        HostileStart{"database_read_only_without_schema",
                     [](const std::string& d) {
                         write_bytes(d + "/config.yml", config(true));
                         sqlite3* db = nullptr;
                         sqlite3_open((d + "/settings.db").c_str(), &db);
                         // Creating a table makes this a real SQLite file that lacks the server's
                         // tables, so the error is about a missing table and not an unreadable
                         // file. The mode becomes read-only after closing, since this step has to
                         // write.
                         sqlite3_exec(db, "CREATE TABLE unrelated (x INTEGER)", nullptr, nullptr,
                                      nullptr);
                         sqlite3_close(db);
                         ::chmod((d + "/settings.db").c_str(), 0444);
                     },
                     "Cannot use the settings database 'settings.db': no such table"},
        HostileStart{"database_corrupt",
                     [](const std::string& d) {
                         write_bytes(d + "/config.yml", config(true));
                         // The length 16 takes in the literal's terminating zero, which completes
                         // SQLite's 16-byte file header. The file thus passes for a database at
                         // first sight, and the 8192 bytes after it are noise.
                         write_bytes(d + "/settings.db", std::string("SQLite format 3", 16) +
                                                             pseudo_random_bytes(8192, 3));
                     },
                     "Cannot use the settings database 'settings.db': "},
        HostileStart{"database_locked",
                     [](const std::string& d) {
                         write_bytes(d + "/config.yml", config(true));
                         // The schema is in place and this connection is closed on return; the
                         // test then takes the lock, which is all that stands in the server's way.
                         write_settings_database(d + "/settings.db", "");
                     },
                     "Cannot use the settings database 'settings.db': database is locked", true}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(HostileStart, EveryPortTakenEndsInsteadOfServingNothing) {
    UdpPortHolder first;
    UdpPortHolder second;
    ServerProcess server(
        fmt::format("NoBanner: true\n"
                    "Servers:\n"
                    "  NameServer:\n"
                    "    - port: {}\n"
                    "  GameServer:\n"
                    "    - port: {}\n",
                    first.port(), second.port()));
    const auto status = server.wait_exit();
    ASSERT_TRUE(status) << "still running";
    EXPECT_TRUE(status->exited && status->code == 1) << server.err();
    EXPECT_EQ(server.err(), "No configured port could be bound: nothing to serve\n");
    EXPECT_NE(
        server.out().find(fmt::format("Failed to bind GameServer to port {}!", second.port())),
        std::string::npos);
}

}  // namespace
}  // namespace tarko::e2e
