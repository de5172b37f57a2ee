#pragma once
// How the program's arguments choose between normal mode (read the
// configuration file, config.yml in the working directory unless --config
// names another), child mode (run one server for a parent over an inherited
// socket), and printing the usage or the version.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

inline constexpr std::string_view kDefaultConfigPath = "config.yml";

struct ProcessMode {
    bool child = false;
    std::string descriptor_text;                  // child mode only, as given
    std::string config_path{kDefaultConfigPath};  // normal mode
    // Normal mode only: print the usage or the version and exit 0.
    bool help = false;
    bool version = false;
    // Normal mode only: what is wrong with the arguments (an unknown option, a
    // stray argument, a --config without a path); empty when they are usable.
    // The process then exits with status 2.
    std::string error;
};

// Child mode needs at least two arguments after the program name, the first
// exactly "--child-fd"; anything else is normal mode. In normal mode
// "--config PATH" (or "--config=PATH") names the configuration file, "--help"
// (or "-h") and "--version" ask for a text; the first of these or of a fault
// decides. A "--child-fd" without a descriptor is ignored.
ProcessMode select_process_mode(int argc, const char* const* argv);

// What --help prints: how to call the program, ending with a line feed.
std::string_view usage_text();

// What --version prints: the program's name, version and licence.
std::string version_text();

// The descriptor of child mode: decimal digits only, at least one, no
// overflow of 64 bits, and not the invalid-socket value (all bits set).
std::optional<std::uint64_t> parse_child_descriptor(std::string_view text);

}  // namespace server
