#pragma once
// How the configured settings database text becomes an SQLite open call:
// option suffixes ("settings.db:ro:nomutex"), the writability default and
// the resulting open flags.

#include <string>
#include <string_view>
#include <vector>

namespace server {

enum class SettingsOpenOption {
    ReadOnly,      // ro
    ReadWrite,     // rw
    NoCreate,      // nocreate
    NoMutex,       // nomutex
    FullMutex,     // fullmutex
    SharedCache,   // sharedcache
    PrivateCache,  // privatecache
    Memory,        // memory
};

struct SettingsPathOptions {
    std::string path;                         // the database path, options cut off
    std::vector<SettingsOpenOption> options;  // in text order, left to right
};

struct SettingsOpenPlan {
    std::string path;
    int flags = 0;           // SQLite open flags
    bool read_only = false;  // no pragma, no migrations when set
};

// Cuts option names off the right end while the text after the last colon is
// exactly (case and all) an option name; anything else stays in the path, so
// "settings.db:xyz" names a file of that name and "C:\\db.sqlite" keeps its
// drive colon.
SettingsPathOptions split_settings_path(std::string_view configured);

// The flags for a path whose location is `writable` (see is_writable_location),
// with the options applied from left to right so the rightmost one wins.
SettingsOpenPlan plan_settings_open(const SettingsPathOptions& parsed, bool writable);

// Whether the database at `path` may be written: an existing file by its
// permission bits, a missing one by the bits of the directory that would hold
// it (the current directory when the path names none). The bits that apply
// to the effective user and group are read, so root is held to them too (a
// file chmod-ed read-only is opened read-only); a file system mounted
// read-only is never writable. Anything that cannot be inspected is not
// writable.
bool is_writable_location(const std::string& path);

// The directory that would hold `path`: "." when the path names none.
std::string containing_directory(const std::string& path);

}  // namespace server
