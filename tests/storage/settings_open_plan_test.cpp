/*
 * Checks the choices made before a settings database is opened: which part of a configured string
 * is the path and which parts are options, which SQLite open flags follow, and whether a location
 * counts as writable. The plan tests pass writability in as a plain boolean and touch no files.
 * The later tests build real files and directories with chosen permission bits and ask about
 * those.
 */
#include "storage/settings_open_plan.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "temp_dir.hpp"

namespace server {
namespace {

using testing_support::set_mode;
using testing_support::TempDir;

constexpr int RO = SQLITE_OPEN_READONLY;
constexpr int RW = SQLITE_OPEN_READWRITE;
constexpr int CREATE = SQLITE_OPEN_CREATE;

struct PlanCase {
    const char* configured;
    bool writable;
    const char* path;
    int flags;
    bool read_only;
};

// GoogleTest prints a failing parameter through this operator; without it the case would show as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const PlanCase& c) {
    return out << '"' << c.configured << "\" writable=" << c.writable;
}

class SettingsOpenPlanTest : public testing::TestWithParam<PlanCase> {};

TEST_P(SettingsOpenPlanTest, SplitsOptionsAndAppliesThemRightmostLast) {
    const PlanCase& c = GetParam();
    // Options are taken off the right end while they are known names, then applied from left to
    // right. For settings.db:rw:nocreate with writable false, the default read-only flag gives way
    // to RW | CREATE, and nocreate then takes CREATE away, leaving RW.
    const SettingsOpenPlan plan = plan_settings_open(split_settings_path(c.configured), c.writable);
    EXPECT_EQ(plan.path, c.path);
    // The whole value is compared, so an extra flag fails as well as a missing one.
    EXPECT_EQ(plan.flags, c.flags) << std::hex << plan.flags << " vs " << c.flags;
    EXPECT_EQ(plan.read_only, c.read_only);
}

// An option needs a colon in front, so a bare ro is a path while :ro leaves an empty one. In
// settings.db:ro:xyz the unknown xyz ends the splitting at once, so ro stays in the name; in
// settings.db:xyz:ro the ro is taken first. :memory: ends with a colon, and the empty text after
// it is no option, so it is kept whole.
INSTANTIATE_TEST_SUITE_P(
    Options, SettingsOpenPlanTest,
    testing::Values(
        // The default comes from writability alone.
        PlanCase{"settings.db", true, "settings.db", RW | CREATE, false},
        PlanCase{"settings.db", false, "settings.db", RO, true},
        // ro and rw override the default either way; the rightmost wins.
        PlanCase{"settings.db:ro", true, "settings.db", RO, true},
        PlanCase{"settings.db:rw", false, "settings.db", RW | CREATE, false},
        PlanCase{"settings.db:ro:nomutex", true, "settings.db", RO | SQLITE_OPEN_NOMUTEX, true},
        PlanCase{"settings.db:rw:ro", true, "settings.db", RO, true},
        PlanCase{"settings.db:ro:rw", false, "settings.db", RW | CREATE, false},
        PlanCase{"settings.db:nocreate", true, "settings.db", RW, false},
        PlanCase{"settings.db:nocreate:rw", true, "settings.db", RW | CREATE, false},
        PlanCase{"settings.db:rw:nocreate", false, "settings.db", RW, false},
        PlanCase{"db:nomutex:fullmutex", true, "db", RW | CREATE | SQLITE_OPEN_FULLMUTEX, false},
        PlanCase{"db:fullmutex:nomutex", true, "db", RW | CREATE | SQLITE_OPEN_NOMUTEX, false},
        PlanCase{"db:privatecache:sharedcache", false, "db", RO | SQLITE_OPEN_SHAREDCACHE, true},
        PlanCase{"db:sharedcache:privatecache", false, "db", RO | SQLITE_OPEN_PRIVATECACHE, true},
        PlanCase{"db:memory", true, "db", RW | CREATE | SQLITE_OPEN_MEMORY, false},
        // Splitting stops at the first text that is not an option name.
        PlanCase{"settings.db:xyz", true, "settings.db:xyz", RW | CREATE, false},
        PlanCase{"settings.db:xyz:ro", true, "settings.db:xyz", RO, true},
        PlanCase{"settings.db:ro:xyz", true, "settings.db:ro:xyz", RW | CREATE, false},
        PlanCase{"settings.db:RO", true, "settings.db:RO", RW | CREATE, false},
        PlanCase{"settings.db:ro ", true, "settings.db:ro ", RW | CREATE, false},
        PlanCase{"settings.db::ro", true, "settings.db:", RO, true},
        PlanCase{"C:\\data\\settings.db:ro", true, "C:\\data\\settings.db", RO, true},
        PlanCase{"ro", true, "ro", RW | CREATE, false}, PlanCase{":ro", true, "", RO, true},
        PlanCase{":memory:", true, ":memory:", RW | CREATE, false},
        PlanCase{"", false, "", RO, true}));

TEST(ContainingDirectory, NamesTheDirectoryThatWouldHoldTheFile) {
    // A path without a slash, the empty one included, lies in the current directory. /settings.db
    // must give / and not the empty string that cutting at the slash would leave.
    const std::pair<const char*, const char*> cases[] = {
        {"settings.db", "."},  {"/settings.db", "/"},  {"data/settings.db", "data"},
        {"/a/b/c.db", "/a/b"}, {"./settings.db", "."}, {"", "."},
    };
    for (const auto& [path, directory] : cases) {
        EXPECT_EQ(containing_directory(path), directory) << path;
    }
}

// Writability reads the permission bits that apply to this process, so these
// cases hold for root as well as for an ordinary user.
struct WritableCase {
    const char* name;
    bool file_exists;
    mode_t file_mode;
    mode_t dir_mode;
    bool expected;
};

std::ostream& operator<<(std::ostream& out, const WritableCase& c) {
    return out << c.name;
}

class WritableLocationTest : public testing::TestWithParam<WritableCase> {};

TEST_P(WritableLocationTest, FollowsPermissionBits) {
    const WritableCase& c = GetParam();
    TempDir dir;
    const std::string sub = dir.file("d");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string file = sub + "/settings.db";
    if (c.file_exists) {
        std::ofstream(file).put('x');
        set_mode(file, c.file_mode);
    }
    // The directory's mode comes last, since with 0555 an ordinary user could no longer create the
    // file in it.
    set_mode(sub, c.dir_mode);
    EXPECT_EQ(is_writable_location(file), c.expected);
    set_mode(sub, 0755);  // let the clean-up in, whoever runs the test
}

// Only writing counts, so mode 0200 passes although the file cannot be read. In 0655 the owner has
// read and write but no search permission, and without that no file can be created inside.
INSTANTIATE_TEST_SUITE_P(
    PermissionBits, WritableLocationTest,
    testing::Values(WritableCase{"file_rw", true, 0644, 0755, true},
                    WritableCase{"file_read_only", true, 0444, 0755, false},
                    WritableCase{"file_write_only", true, 0200, 0755, true},
                    // An existing file decides alone, whatever its directory says.
                    WritableCase{"file_rw_in_read_only_dir", true, 0644, 0555, true},
                    WritableCase{"file_read_only_in_writable_dir", true, 0444, 0777, false},
                    WritableCase{"missing_in_writable_dir", false, 0, 0755, true},
                    WritableCase{"missing_in_read_only_dir", false, 0, 0555, false},
                    WritableCase{"missing_in_unsearchable_dir", false, 0, 0655, false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(WritableLocation, MissingDirectoryIsNotWritable) {
    TempDir dir;
    EXPECT_FALSE(is_writable_location(dir.file("absent/settings.db")));
}

// Ownership decides which bits apply: owner, else group, else others.
TEST(WritableLocation, UsesTheBitsOfTheMatchingClass) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to hand files to other users";
    TempDir dir;
    const uid_t stranger = 54321;
    // The files belong to a stranger, so the last octal digit applies: 0 in 0620 gives no write
    // permission, although owner and group have it, and 6 in 0446 gives it, although they do not.
    const struct {
        const char* name;
        mode_t mode;
        bool expected;
    } cases[] = {
        {"owner_may_write_others_may_not", 0620, false},
        {"others_may_write", 0446, true},
    };
    for (const auto& c : cases) {
        const std::string file = dir.file(c.name);
        std::ofstream(file).put('x');
        ASSERT_EQ(chown(file.c_str(), stranger, stranger), 0);
        set_mode(file, c.mode);
        EXPECT_EQ(is_writable_location(file), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace server
