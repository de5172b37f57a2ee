/*
 * Turns the configured database text into a path, SQLite open flags and a read-only mark.
 * Splitting the text yields the bare path and its options; the writability check looks at that
 * bare path, and its answer picks the starting flags, which the options then adjust one by one.
 * The functions share no state and open nothing themselves. The file system is consulted only for
 * the writability answer, so the result reflects the permissions at that moment.
 */
#include "storage/settings_open_plan.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <utility>

namespace server {
namespace {

// The values stored files and operators rely on; SQLite has kept them since
// these flags exist.
static_assert(SQLITE_OPEN_READONLY == 0x1 && SQLITE_OPEN_READWRITE == 0x2 &&
              SQLITE_OPEN_CREATE == 0x4 && SQLITE_OPEN_MEMORY == 0x80 &&
              SQLITE_OPEN_NOMUTEX == 0x8000 && SQLITE_OPEN_FULLMUTEX == 0x10000 &&
              SQLITE_OPEN_SHAREDCACHE == 0x20000 && SQLITE_OPEN_PRIVATECACHE == 0x40000);

constexpr std::array<std::pair<std::string_view, SettingsOpenOption>, 8> kOptionNames{{
    {"ro", SettingsOpenOption::ReadOnly},
    {"rw", SettingsOpenOption::ReadWrite},
    {"nocreate", SettingsOpenOption::NoCreate},
    {"nomutex", SettingsOpenOption::NoMutex},
    {"fullmutex", SettingsOpenOption::FullMutex},
    {"sharedcache", SettingsOpenOption::SharedCache},
    {"privatecache", SettingsOpenOption::PrivateCache},
    {"memory", SettingsOpenOption::Memory},
}};

// The match is exact, so "RO" is not an option name and comes back as nothing, which ends the
// splitting in split_settings_path.
std::optional<SettingsOpenOption> option_named(std::string_view name) {
    for (const auto& [text, option] : kOptionNames) {
        if (text == name)
            return option;
    }
    return std::nullopt;
}

// The effective group is compared first because POSIX leaves open whether getgroups lists it. A
// failed lookup counts as not being a member.
bool user_in_group(gid_t group) {
    if (getegid() == group)
        return true;
    // A size of 0 asks only for the number of supplementary groups, which sizes the buffer for the
    // second call.
    const int count = getgroups(0, nullptr);
    if (count <= 0)
        return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    const int filled = getgroups(count, groups.data());
    if (filled <= 0)
        return false;
    // Cut to what the second call really wrote, so that zero-filled leftovers are not searched as
    // group 0.
    groups.resize(static_cast<std::size_t>(filled));
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

// The permission triplet (rwx) of the mode bits that applies to this
// process: owner, else group, else others.
unsigned applicable_permissions(const struct stat& info) {
    const auto mode = static_cast<unsigned>(info.st_mode);
    // The first class that matches decides alone, even when a later one grants more. With mode
    // 0464 the owner gets 4 (read only), although the group would get 6.
    if (geteuid() == info.st_uid)
        return (mode >> 6) & 07u;
    if (user_in_group(info.st_gid))
        return (mode >> 3) & 07u;
    return mode & 07u;
}

constexpr unsigned kWriteBit = 02u;
constexpr unsigned kSearchBit = 01u;

// A failing statvfs counts as "not read-only", which leaves the decision to the permission bits.
bool on_read_only_file_system(const std::string& path) {
    struct statvfs fs {};
    return statvfs(path.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

}  // namespace

// Works from the right end: "settings.db:ro:nomutex" gives up "nomutex", then "ro", then finds no
// colon and leaves "settings.db". The first unknown name stops the loop, so "a.db:ro:xyz" keeps
// its whole text as the path and has no options.
SettingsPathOptions split_settings_path(std::string_view configured) {
    SettingsPathOptions parsed;
    std::string_view rest = configured;
    for (;;) {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos)
            break;
        const auto option = option_named(rest.substr(colon + 1));
        if (!option)
            break;
        parsed.options.push_back(*option);
        // Drops the colon together with the name, so the next round sees the preceding suffix at
        // the end.
        rest = rest.substr(0, colon);
    }
    // Collected right to left; they apply left to right.
    std::reverse(parsed.options.begin(), parsed.options.end());
    parsed.path = std::string(rest);
    return parsed;
}

// Each option edits the flags left by the ones before it, and options that exclude each other
// clear their counterpart. From a writable start, "rw:nocreate" ends as READWRITE alone, while
// "nocreate:rw" ends as READWRITE with CREATE, because rw sets CREATE again.
SettingsOpenPlan plan_settings_open(const SettingsPathOptions& parsed, bool writable) {
    SettingsOpenPlan plan;
    plan.path = parsed.path;
    if (writable) {
        plan.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        plan.read_only = false;
    } else {
        plan.flags = SQLITE_OPEN_READONLY;
        plan.read_only = true;
    }
    for (const SettingsOpenOption option : parsed.options) {
        switch (option) {
            case SettingsOpenOption::ReadOnly:
                // SQLite wants exactly one access mode, and CREATE is valid only together with
                // READWRITE, so both are removed here.
                plan.flags = (plan.flags | SQLITE_OPEN_READONLY) &
                             ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
                plan.read_only = true;
                break;
            case SettingsOpenOption::ReadWrite:
                plan.flags = (plan.flags & ~SQLITE_OPEN_READONLY) | SQLITE_OPEN_READWRITE |
                             SQLITE_OPEN_CREATE;
                plan.read_only = false;
                break;
            case SettingsOpenOption::NoCreate:
                // Changes nothing on a read-only plan, which has no CREATE flag to remove.
                plan.flags &= ~SQLITE_OPEN_CREATE;
                break;
            case SettingsOpenOption::NoMutex:
                plan.flags = (plan.flags | SQLITE_OPEN_NOMUTEX) & ~SQLITE_OPEN_FULLMUTEX;
                break;
            case SettingsOpenOption::FullMutex:
                plan.flags = (plan.flags | SQLITE_OPEN_FULLMUTEX) & ~SQLITE_OPEN_NOMUTEX;
                break;
            case SettingsOpenOption::SharedCache:
                plan.flags = (plan.flags | SQLITE_OPEN_SHAREDCACHE) & ~SQLITE_OPEN_PRIVATECACHE;
                break;
            case SettingsOpenOption::PrivateCache:
                plan.flags = (plan.flags | SQLITE_OPEN_PRIVATECACHE) & ~SQLITE_OPEN_SHAREDCACHE;
                break;
            case SettingsOpenOption::Memory:
                // Adds to the access mode already chosen; read_only keeps its value.
                plan.flags |= SQLITE_OPEN_MEMORY;
                break;
        }
    }
    return plan;
}

// Purely textual: "data/settings.db" gives "data", "/settings.db" gives "/", and "settings.db"
// gives ".". The root case is separate because cutting at position 0 would leave an empty string.
std::string containing_directory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// Answers from the file itself when it exists, and otherwise from its directory. The result only
// sets the default; a later ro or rw option overrides it in plan_settings_open.
bool is_writable_location(const std::string& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) == 0) {
        return (applicable_permissions(info) & kWriteBit) != 0 && !on_read_only_file_system(path);
    }
    // Only a file that is really missing hands the decision to its directory;
    // a path that cannot be inspected (search permission, too long) cannot be
    // judged writable.
    if (errno != ENOENT)
        return false;
    const std::string directory = containing_directory(path);
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    // Creating a file takes both writing and searching the directory.
    const unsigned needed = kWriteBit | kSearchBit;
    // Both bits must be present: a triplet of 6 (rw-) masked with 3 leaves 2 and fails, while 7
    // leaves 3 and passes.
    return (applicable_permissions(info) & needed) == needed &&
           !on_read_only_file_system(directory);
}

}  // namespace server
