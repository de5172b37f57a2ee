#pragma once
// How the program's arguments choose between normal mode (read the
// configuration file, config.yml in the working directory unless --config
// names another) and child mode (run one server for a parent over an
// inherited socket).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace server {

inline constexpr std::string_view kDefaultConfigPath = "config.yml";

struct ProcessMode {
    bool child = false;
    std::string descriptor_text;  // child mode only, as given
    std::string config_path{kDefaultConfigPath};  // normal mode
    // Normal mode only: what is wrong with the arguments (a --config without
    // a path); empty when they are usable.
    std::string error;
};

// Child mode needs at least two arguments after the program name, the first
// exactly "--child-fd"; anything else is normal mode. In normal mode
// "--config PATH" (or "--config=PATH") names the configuration file; other
// arguments are ignored.
ProcessMode select_process_mode(int argc, const char* const* argv);

// The descriptor of child mode: decimal digits only, at least one, no
// overflow of 64 bits, and not the invalid-socket value (all bits set).
std::optional<std::uint64_t> parse_child_descriptor(std::string_view text);

}  // namespace server
